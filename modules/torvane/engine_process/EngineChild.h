// The engine process's side of the fork that starts an engine.
//
// Between fork and exec the new process of a multi-threaded host may only
// make async-signal-safe calls, so everything it needs (the argument vector,
// its log lines, the pause) is prepared in an EngineChildPlan before the
// fork, and runEngineChild only writes, sets signals and descriptors, sleeps
// and execs. The plan belongs to the caller; the forked process reads its
// copy. Internal to torvane.
#ifndef OSTRAVINE_ENGINE_CHILD_H
#define OSTRAVINE_ENGINE_CHILD_H

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace ostravine {

struct EngineChildPlan {
    std::vector<std::string> args;  // launcher, then its arguments
    std::vector<char*> argv;        // into args, null-terminated
    std::string startLines;         // command line and argument lines
    std::string prctlError;         // followed by the error text and "\n"
    std::string parentGone;
    std::string execError;          // followed by the error text and execSuffix
    std::string execSuffix;
    pid_t hostPid;
    struct timespec delay;
};

// The time and level prefix of the engine process's own standard-error lines
// ("2024/01/31 12:00:00 DEBUG - "), UTC.
std::string engineChildLinePrefix(const char* level);

// In the forked process: parent-death signal, the host check, close-on-exec
// for every descriptor from 3 up, the start lines, SIGPIPE at its default and
// an empty signal mask, the pause, then exec. Ends the process on failure.
[[noreturn]] void runEngineChild(const EngineChildPlan& plan);

} // namespace ostravine

#endif
