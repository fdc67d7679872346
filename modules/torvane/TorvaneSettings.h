// Settings of torvane that tests must be able to change.
//
// Each setting is an environment variable read once, on first use, whose
// default is the value the system uses in production. The returned texts live
// for the whole process. Any thread may call these; the first call wins.
#ifndef TORVANE_SETTINGS_H
#define TORVANE_SETTINGS_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ostravine {
namespace settings {

// TORVANE_OPT_DIR: root of the engines' installed programs (discovery
// programs, launchers); default "/opt/vae". No trailing slash.
const std::string& optDir();

// TORVANE_TMP_DIR: directory of diagnostic files, engine sockets and the
// metadata schema directory; default "/tmp". No trailing slash.
const std::string& tmpDir();

// TORVANE_DISCOVERY_TIMEOUT: seconds (a decimal number) an engine's discovery
// program may run before it is killed; default 10.
double discoveryTimeoutSeconds();

// Engine processes and their socket (out-of-process analyzers), in milliseconds:
// TORVANE_ENGINE_ACCEPT_TIMEOUT_MS: wait for the engine's connection; 15000.
long engineAcceptTimeoutMs();
// TORVANE_ENGINE_EXEC_DELAY_MS: pause of the engine process before exec; 500.
long engineExecDelayMs();
// TORVANE_ENGINE_KILL_STEP_MS: step of ending an engine (SIGTERM, SIGKILL); 500.
long engineKillStepMs();
// TORVANE_ENGINE_IO_TIMEOUT_MS: a socket read or write that takes longer
// fails the engine; 10000.
long engineIoTimeoutMs();
// TORVANE_ENGINE_START_TIMEOUT_MS: a wait for the hello, INIT or CONFIG
// answer that takes longer fails the engine (it may load a model first); 60000.
long engineStartTimeoutMs();
// TORVANE_ENGINE_STOP_TIMEOUT_MS: once stopped, the longest wait for an
// answer the engine owes (the last frame's, the SHUTDOWN command's), and of a
// restart for the frame in work; 1000.
long engineStopTimeoutMs();
// TORVANE_ENGINE_SNDBUF: the send buffer an engine connection gets at least,
// in bytes; 212992.
int engineSendBufferBytes();

// TORVANE_JOIN_TIMEOUT_MS: how long a channel's teardown waits for each
// stopped analyzer thread to end before it leaves that thread running; 5000.
long joinTimeoutMs();

// TORVANE_ANSWER_MAX: longest engine answer line in bytes; 16 MiB.
size_t answerMaxBytes();

// TORVANE_ENGINE_UID: a further user id (a number) whose engines may connect,
// besides the host's effective user and root; none by default. True and
// *uid set when it is given.
bool engineUid(uid_t* uid);

// TORVANE_STATS_PERIOD_S: length in seconds of one statistics period of an
// analyzer (its rates are per period; the three published ranges are one, two
// and ten periods); default 30, at least 1.
int statsPeriodSeconds();

} // namespace settings
} // namespace ostravine

#endif
