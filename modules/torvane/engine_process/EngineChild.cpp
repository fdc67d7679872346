// The engine process between fork and exec: async-signal-safe calls only.
#include "EngineChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace ostravine {

// Takes a freshly forked process up to the exec of the engine, or ends it with exit code 1 after
// an error line on descriptor 2. The prefix built here allocates and formats, so it belongs before
// the fork, when the plan's lines are put together. runEngineChild then works from the finished
// plan: it ties the process to its host, keeps inherited descriptors from the engine, resets
// signals, pauses and execs. The helpers use raw write calls, with no stdio buffer and no heap.
std::string engineChildLinePrefix(const char* level) {
    char when[32] = "";
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &utc);
    return std::string(when) + " " + level + " - ";
}

namespace {

// A write may take only a part: of 100 bytes with 60 taken, the loop goes on with 40 from text +
// 60. An error other than EINTR drops the rest silently.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, text, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        text += put;
        length -= static_cast<size_t>(put);
    }
}

void writeAll(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

void writeErrorText(int fd, int error) {
    const char* text = strerrordesc_np(error);
    if (!text)
        text = "Unknown error";
    writeAll(fd, text, std::strlen(text));
}

// Adds close-on-exec to every descriptor from 3 upward (engine process, async-signal-safe).
void markDescriptorsCloseOnExec() {
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        for (int fd = 3; fd < 32768; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        return;
    }
    alignas(8) char entries[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            // A linux_dirent64 record has its length at byte 16 and its name at byte 19.
            const char* record = entries + at;
            unsigned short length;
            std::memcpy(&length, record + 16, sizeof length);
            const char* name = record + 19;
            int fd = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            // "." and ".." fail the number test, and dir already has the flag. Flagging instead of
            // closing leaves the listing unchanged while it is read.
            if (number && fd >= 3 && fd != dir) {
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0)
                    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
            at += length;
        }
    }
    ::close(dir);
}

} // namespace

[[noreturn]] void runEngineChild(const EngineChildPlan& plan) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        int error = errno;
        writeAll(2, plan.prctlError);
        writeErrorText(2, error);
        writeAll(2, "\n", 1);
        _exit(1);
    }
    // This must follow prctl: a host that died before that call sends no signal, but its child has
    // a new parent by now.
    if (getppid() != plan.hostPid) {
        writeAll(2, plan.parentGone);
        _exit(1);
    }
    markDescriptorsCloseOnExec();
    writeAll(2, plan.startLines);

    // The host ignores SIGPIPE and its analyzer threads block SIGINT and
    // SIGTERM; the engine must get them as any program does.
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGPIPE, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    struct timespec left = plan.delay;
    // The unslept rest goes back into left, so a 2 s pause interrupted after 0.5 s goes on for 1.5
    // s.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    execv(plan.argv[0], plan.argv.data());
    // Reached only when execv failed; errno is saved before the writes can change it.
    int error = errno;
    writeAll(2, plan.execError);
    writeErrorText(2, error);
    writeAll(2, plan.execSuffix);
    _exit(1);
}

} // namespace ostravine
