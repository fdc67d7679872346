// Analyzer64: the engine process (launcher, start, end), the engine socket and
// the conversation with the engine.
#include "Analyzer64.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <streambuf>

extern "C" {
// glibc 2.36 declares these without C linkage.
#include <sys/pidfd.h>
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "AnalyzerLog.h"
#include "EngineChild.h"
#include "TorvaneSettings.h"
#include "json_helpers.h"
#include "quex/config.h"
#include "quex/stats.h"
#include "quex/threads.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ostravine {

const char* const k_init_hdr_tmpl = "ProtocolVersion=%.1f\r\nFormat=%s\r\nW=%d\r\nH=%d\r\nFrameSize=%d\r\n\r\n";
const char* const k_cfg_hdr_tmpl = "Type=config,SeqID=%d,Length=%d\r\n%s";
const char* const k_frame_hdr_tmpl = "Type=frame,SeqID=%d,Timestamp=%ld.%06ld\r\n";
const char* const k_shutdown_tmpl = "Command=shutdown,SeqID=%d\r\n";

// Held only around the fork that starts an engine process: no two engine
// processes of this host process are forked at the same time.
static quex_mutex_t fork_mutex = QUEX_MUTEX_INIT_VALUE;

void split(const char* text, const char* delim, std::vector<std::string>* out) {
    if (!text || !out)
        return;
    char* at = const_cast<char*>(text);
    while (*at) {
        while (*at && std::strchr(delim, *at)) {
            *at = '\0';
            ++at;
        }
        if (!*at)
            break;
        char* word = at;
        while (*at && !std::strchr(delim, *at))
            ++at;
        out->emplace_back(word, static_cast<size_t>(at - word));
    }
}

namespace {

// A wait on the engine connection that a stop shortens. The stop descriptor (an eventfd that
// stays readable once written, borrowed) is watched until it is seen; from then on every wait
// ends at the stop bound, counted from the moment the stop was seen, at the latest. One per
// line read or message written; used by one thread.
class StopBoundWait {
public:
    using Clock = std::chrono::steady_clock;
    enum Outcome { READY, EXPIRED, FAILED };

    StopBoundWait(int stopFd, long stopMs) : stopFd_(stopFd), stopMs_(stopMs) {}

    // Waits until `fd` shows `events` (or an error or hang-up), or `end` or the stop bound
    // has passed; FAILED (errno set) when the wait itself fails.
    Outcome wait(int fd, short events, Clock::time_point end) {
        for (;;) {
            const Clock::time_point until = stopSeen_ && stopEnd_ < end ? stopEnd_ : end;
            const long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            struct pollfd waits[2];
            waits[0].fd = fd;
            waits[0].events = events;
            waits[0].revents = 0;
            waits[1].fd = stopFd_;
            waits[1].events = POLLIN;
            waits[1].revents = 0;
            const nfds_t count = stopSeen_ ? 1 : 2;
            int ready = ::poll(waits, count, left > 0 ? static_cast<int>(std::min<long>(left, INT_MAX)) : 0);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return FAILED;
            }
            if (count == 2 && waits[1].revents != 0) {
                stopSeen_ = true;
                stopEnd_ = Clock::now() + std::chrono::milliseconds(stopMs_);
                continue;
            }
            if (waits[0].revents != 0)
                return READY;
            if (ready == 0 && left <= 0) {
                expiredByStop_ = stopSeen_ && until == stopEnd_;
                return EXPIRED;
            }
        }
    }
    // The last EXPIRED was the stop bound running out.
    bool expiredByStop() const { return expiredByStop_; }

private:
    int stopFd_;
    long stopMs_;
    bool stopSeen_ = false;
    Clock::time_point stopEnd_;
    bool expiredByStop_ = false;
};

} // namespace

// Reads the engine connection through an 8192-byte buffer. It owns the
// connection's descriptor from construction and closes it once, in its
// destructor; the stop descriptor is borrowed. Every wait for more bytes
// lasts at most the bound given to `arm`; once the stop descriptor is
// readable, the line being read must also be complete within the stop bound
// counted from the moment the stop was seen. A read that fails (a time-out
// included) leaves errno set and error() true; the end of the connection is
// a plain end of file. Used by the analyzer's reading thread only.
class EngineReadBuffer : public std::streambuf {
public:
    EngineReadBuffer(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) { setg(buffer_, buffer_, buffer_); }
    ~EngineReadBuffer() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    EngineReadBuffer(const EngineReadBuffer&) = delete;
    EngineReadBuffer& operator=(const EngineReadBuffer&) = delete;

    // Bounds of the next line: each wait `waitMs`, after a stop `stopMs` in all.
    void arm(long waitMs, long stopMs) {
        waitMs_ = waitMs;
        wait_ = StopBoundWait(stopFd_, stopMs);
        error_ = false;
        byStop_ = false;
    }
    bool error() const { return error_; }
    // The last failure was the stop bound running out.
    bool endedByStop() const { return byStop_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const auto waitEnd = StopBoundWait::Clock::now() + std::chrono::milliseconds(waitMs_);
        for (;;) {
            const StopBoundWait::Outcome outcome = wait_.wait(fd_, POLLIN, waitEnd);
            if (outcome != StopBoundWait::READY) {
                if (outcome == StopBoundWait::EXPIRED) {
                    byStop_ = wait_.expiredByStop();
                    errno = ETIMEDOUT;
                }
                error_ = true;
                return traits_type::eof();
            }
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                setg(buffer_, buffer_, buffer_ + got);
                return traits_type::to_int_type(*gptr());
            }
            if (got == 0)
                return traits_type::eof();
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error_ = true;
            return traits_type::eof();
        }
    }

private:
    int fd_;
    int stopFd_;
    long waitMs_ = 0;
    StopBoundWait wait_{stopFd_, 0};
    bool error_ = false;
    bool byStop_ = false;
    char buffer_[8192];
};

// The peer credentials reader of the tests, null for the system call.
std::atomic<int (*)(int, struct ucred*)> peerCredentialsReader{nullptr};
// The process descriptor opener of the tests, null for the system call.
std::atomic<int (*)(pid_t, unsigned)> pidfdOpener{nullptr};

namespace {

// Clears one of the frame marks (the frame in work, the restart under way) under their lock when
// it goes, on every way out, and wakes whoever waits for it.
struct FrameMarkClear {
    std::mutex& lock;
    std::condition_variable& changed;
    bool& mark;
    ~FrameMarkClear() {
        std::lock_guard<std::mutex> guard(lock);
        mark = false;
        changed.notify_all();
    }
};

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool uidAllowed(uid_t uid) {
    if (uid == geteuid() || uid == 0)
        return true;
    uid_t engine;
    return settings::engineUid(&engine) && uid == engine;
}

// Longest wait for a SIGKILLed engine process to end (a process in an
// uninterruptible sleep ends only when it leaves it).
constexpr long kKilledExitWaitMs = 5000;

long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

Analyzer64::Analyzer64(CompositeModule* parent, quex_category* cfg, const std::string& objId,
                       const std::string& engineId, const std::string& name, MediaFrame::STREAM_NUM streamnum,
                       unsigned minFps, unsigned maxFps, const std::string& plugin, unsigned version,
                       const std::string& configuration, const std::string& changed,
                       const std::string& schemaVer, const std::string& libraryPath)
    : Analyzer(parent, cfg, objId, engineId, name, streamnum, minFps, maxFps, plugin, version, configuration,
               changed, schemaVer, libraryPath),
      frame_hdr_fmt_(k_frame_hdr_tmpl),
      exec_(settings::optDir() + "/" + name + "/bin/start-vae-engine"),
      sock_(-1),
      in_buf_(nullptr),
      is_(nullptr),
      out_fd_(-1),
      child_pid_(0),
      ready_(false),
      seq_(0),
      child_pidfd_(-1),
      childReaped_(false),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      discoveredPixelFormat_(pixelFormat_),
      discoveredYv12_(yv12_),
      agreedWidth_(0),
      agreedHeight_(0),
      agreedFrameSize_(0),
      connecting_(false),
      frameBusy_(false),
      restarting_(false) {
    maxWidth_ = 0;
    send_buf_.reserve(256);
    if (stopFd_ < 0)
        throw std::runtime_error("eventfd() fails: " + *last_error_message());
    const std::string varDir = quex_config_QUEX_VAR_DIR ? quex_config_QUEX_VAR_DIR : "";
    if (!isRegularFile(exec_)) {
        exec_ = varDir + "/vae/start-" + name + "-engine";
        if (!isRegularFile(exec_))
            exec_ = varDir + "/vae/start-vae-engine";
    }
    ANA_DEBUG(10, "Creating Analyzer64 for '%s', exec_=%s\n", name.c_str(), exec_.c_str());
}

Analyzer64::~Analyzer64() {
    ANA_DEBUG(10, "Analyzer64 destr for '%s'\n", name().c_str());
    closeSocket();
    if (child_pidfd_ >= 0)
        ::close(child_pidfd_);
    ::close(stopFd_);
}

void Analyzer64::init() {
    ANA_DEBUG(10, "Analyzer64::init() for '%s'\n", name().c_str());
    CompositeModule::init();
}

void Analyzer64::execute() {
    const unsigned long long id = static_cast<unsigned long long>(strtoll(objId_.c_str(), nullptr, 16));
    char threadName[32];
    snprintf(threadName, sizeof threadName, "%08llx:AC:%s", id, name().c_str());
    setThreadName(threadName);
    quex_objid_threadassoc_change(id);
    initSocket();

    // The composite module loop, with one difference: an exception other than
    // std::logic_error (which ends the loop) is an engine failure, and the
    // frame's result still goes on so that the container gets one per frame.
    try {
        while (!isStopped()) {
            int status = 0;
            CPMediaFrame frame = popFrame();
            // A restart waits for this frame to be done with (resetConfig).
            {
                std::unique_lock<std::mutex> guard(frameMutex_);
                frameDone_.wait(guard, [this] { return !restarting_; });
                frameBusy_ = true;
            }
            const FrameMarkClear done{frameMutex_, frameDone_, frameBusy_};
            CPMediaFrame result;
            try {
                result = processFrame(frame, &status);
            } catch (const std::logic_error&) {
                throw;
            } catch (const std::exception& e) {
                ANA_ERROR(tmpLog_, "exception caught in analyzer '%s' loop: %s\n", name().c_str(), e.what());
                engineFailure();
                result = makeResult(frame);
            } catch (...) {
                ANA_ERROR(tmpLog_, "unknown exception caught in analyzer '%s' loop\n", name().c_str());
                engineFailure();
                result = makeResult(frame);
            }
            try {
                advance(result);
            } catch (const std::logic_error&) {
                throw;
            } catch (const std::exception& e) {
                ANA_ERROR(tmpLog_, "exception caught in analyzer '%s' loop: %s\n", name().c_str(), e.what());
                engineFailure();
            } catch (...) {
                ANA_ERROR(tmpLog_, "unknown exception caught in analyzer '%s' loop\n", name().c_str());
                engineFailure();
            }
        }
    } catch (const std::logic_error&) {
    }
    quex_objid_threadassoc_remove();
}

void Analyzer64::stop() {
    Module::stop();
    // The connection is left as it is: an engine whose answer the analyzer
    // still owes a read must not see its writes fail, and it still gets the
    // SHUTDOWN command.
    const uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
}

bool Analyzer64::isReady(CPMediaFrame& frame) {
    if (!ready_.load())
        return false;
    return Analyzer::isReady(frame);
}

int32_t Analyzer64::advance(CPMediaFrame& frame) {
    if (seq_.load() <= 3)
        return CompositeModule::advance(frame);
    return Analyzer::advance(frame);
}

bool Analyzer64::resetConfig() {
    // Frames queued before the analyzer left service are not for the new
    // engine, and the frame in work still reads what a restart changes.
    clearFrameQueue();
    {
        std::unique_lock<std::mutex> guard(frameMutex_);
        // A stopped analyzer is ending on its own thread (destroy), which
        // must not meet a restart: it gets no new engine.
        if (isStopped())
            return false;
        if (!frameDone_.wait_for(guard, std::chrono::milliseconds(settings::engineStopTimeoutMs()),
                                 [this] { return !frameBusy_; })) {
            ANA_WARNING(tmpLog_, "Analyzer '%s' is still busy with a frame; it is not restarted now\n",
                        name().c_str());
            return false;
        }
        restarting_ = true;
    }
    const FrameMarkClear over{frameMutex_, frameDone_, restarting_};
    if (child_pid_ == 0) {
        __atomic_store_n(&initPending_, true, __ATOMIC_RELEASE);
        ready_ = false;
        seq_ = 0;
        // A new engine agrees its picture afresh: its hello starts from what
        // discovery said, not from the previous engine's answer.
        maxWidth_ = 0;
        pixelFormat_ = discoveredPixelFormat_;
        yv12_ = discoveredYv12_;
        initSocket();
    }
    return Analyzer::resetConfig();
}

// ---------------------------------------------------------------------------
// Engine process and socket

void Analyzer64::initSocket() {
    // The launcher is run as it is named: a path that does not fit an
    // argument buffer is refused rather than cut to another program's name.
    if (exec_.size() > 255) {
        ANA_ERROR(tmpLog_, "ANA-0022 Launcher path of analyzer '%s' is longer than 255 characters: %s\n",
                  name().c_str(), exec_.c_str());
        setState(6, k_abnormal_closure);
        return;
    }

    EngineChildPlan plan;
    plan.args = {exec_, objId_, name(), engineId_};
    for (std::string& arg : plan.args)
        plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    const std::string debug = engineChildLinePrefix("DEBUG");
    plan.startLines = debug + "Parsing analyzer '" + engineId_ + "' command line: '" + exec_ + " " + objId_ + " " +
                      name() + " " + engineId_ + "'\n";
    for (size_t i = 0; i < plan.args.size(); ++i)
        plan.startLines += debug + std::to_string(i + 1) + " arg: " + plan.args[i] + "\n";
    const std::string error = engineChildLinePrefix("ERROR");
    plan.prctlError = error + "ANA-0021 prctl() error: ";
    plan.parentGone = error + "ANA-0019 parent already exited\n";
    plan.execError = error + "ANA-0022 execv() error: ";
    plan.execSuffix = " : " + exec_ + "\n";
    const long delay = settings::engineExecDelayMs();
    plan.delay.tv_sec = delay / 1000;
    plan.delay.tv_nsec = (delay % 1000) * 1000000L;
    plan.hostPid = getpid();

    __quex_pthread_mutex_lock(__FILE_NAME__, __LINE__, __func__, "((&fork_mutex))", &fork_mutex);
    pid_t pid = fork();
    if (pid == 0)
        runEngineChild(plan);
    int forkError = errno;
    __quex_pthread_mutex_unlock(__FILE_NAME__, __LINE__, __func__, "((&fork_mutex))", &fork_mutex);

    if (pid < 0) {
        errno = forkError;
        ANA_ERROR(tmpLog_, "ANA-0020 fork() fails: %s\n", last_error_message()->c_str());
        return;
    }
    child_pid_ = pid;
    childReaped_ = false;
    if (child_pidfd_ >= 0)
        ::close(child_pidfd_);
    // Our unreaped child cannot hand its id to another process yet, so the
    // descriptor surely names it.
    auto opener = pidfdOpener.load(std::memory_order_acquire);
    child_pidfd_ = opener ? opener(pid, 0) : pidfd_open(pid, 0);
    if (child_pidfd_ < 0)
        ANA_WARNING(tmpLog_, "pidfd_open(%d) fails: %s\n", static_cast<int>(pid), last_error_message()->c_str());

    closeSocket();
    const std::string path = settings::tmpDir() + "/" + objId_ + "." + name() + ".sock";
    int fd = listenAndAccept(path);
    if (fd < 0) {
        // A stop that ended the wait is no failure of the engine's.
        if (!isStopped())
            setState(6, k_abnormal_closure);
        return;
    }

    sock_ = fd;
    connecting_ = true;
    out_fd_ = sock_;
    in_buf_ = new EngineReadBuffer(sock_, stopFd_);
    is_ = new std::istream(in_buf_);
    // Last: whoever sees the engine connected also sees the connection.
    ready_ = true;
    ANA_DEBUG(10, "Child connection is OK\n");
}

int Analyzer64::openListener(const std::string& path) {
    ::unlink(path.c_str());

    ANA_DEBUG(10, "Creating local socket to communicate with child...\n");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        ANA_ERROR(tmpLog_, "CRT-0030 socket() fails: %s\n", last_error_message()->c_str());
        return -1;
    }
    ANA_DEBUG(10, "socket = %d\n", listener);

    ANA_DEBUG(10, "Binding local socket: %s\n", path.c_str());
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A longer path would be cut short and name another socket.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        ANA_ERROR(tmpLog_, "CRT-0031 bind() fails: %s\n", last_error_message()->c_str());
        ::close(listener);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(listener, reinterpret_cast<struct sockaddr*>(&address),
               static_cast<socklen_t>(2 + path.size())) != 0) {
        ANA_ERROR(tmpLog_, "CRT-0031 bind() fails: %s\n", last_error_message()->c_str());
        ::close(listener);
        return -1;
    }
    // Engines may run as another user; the peer check keeps other users out.
    int res = ::chmod(path.c_str(), 0777);
    ANA_DEBUG(10, "Listen local socket: %s, res=%d\n", path.c_str(), res);

    if (::listen(listener, 5) != 0) {
        ANA_ERROR(tmpLog_, "CRT-0032 listen() fails: %s\n", last_error_message()->c_str());
        ::close(listener);
        return -1;
    }
    return listener;
}

bool Analyzer64::peerAllowed(int fd) {
    struct ucred peer;
    std::memset(&peer, 0, sizeof peer);
    int credentials;
    if (auto reader = peerCredentialsReader.load(std::memory_order_acquire)) {
        credentials = reader(fd, &peer);
    } else {
        socklen_t peerLength = sizeof peer;
        credentials = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength);
    }
    if (credentials != 0) {
        ANA_ERROR(tmpLog_, "CRT-0033 Engine connection of analyzer '%s' refused: SO_PEERCRED fails: %s\n",
                  name().c_str(), last_error_message()->c_str());
        return false;
    }
    if (!uidAllowed(peer.uid)) {
        ANA_ERROR(tmpLog_, "CRT-0033 Engine connection of analyzer '%s' refused: peer uid %u, pid %d\n",
                  name().c_str(), static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        return false;
    }
    return true;
}

int Analyzer64::listenAndAccept(const std::string& path) {
    int listener = openListener(path);
    if (listener < 0)
        return -1;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeListener{listener};
    signal(SIGPIPE, SIG_IGN);

    // The wait for the engine's connection ends at its bound, at once on a
    // stop, and as soon as the engine process fails without a connection; a
    // connection from a user that is not allowed is refused and the wait goes
    // on. The process is watched through its descriptor, or, without one, by
    // a look after every pause, the pause growing from 1 to 50 ms. A launcher
    // that exits 0 may have left its engine running in the background, so
    // the wait for the connection goes on to its bound without a watch.
    ANA_DEBUG(10, "Waiting for child connection\n");
    const auto start = std::chrono::steady_clock::now();
    const long limit = settings::engineAcceptTimeoutMs();
    long pauseMs = 1;
    for (;;) {
        long left = limit - msSince(start);
        if (left <= 0) {
            ANA_ERROR(tmpLog_, "select() timeout expires\n");
            if (childReaped_)
                ANA_ERROR(tmpLog_,
                          "ANA-0024 no engine of analyzer '%s' connected within %ld ms; its launcher had "
                          "ended with exit status 0\n",
                          name().c_str(), limit);
            return -1;
        }
        struct pollfd waits[3];
        waits[0].fd = listener;
        waits[0].events = POLLIN;
        waits[0].revents = 0;
        waits[1].fd = stopFd_;
        waits[1].events = POLLIN;
        waits[1].revents = 0;
        waits[2].fd = child_pidfd_;
        waits[2].events = POLLIN;
        waits[2].revents = 0;
        const bool watching = !childReaped_;
        const bool watched = watching && child_pidfd_ >= 0;
        long waitMs = left;
        if (watching && !watched) {
            waitMs = std::min(left, pauseMs);
            pauseMs = std::min(2 * pauseMs, 50L);
        }
        int ready = ::poll(waits, watched ? 3 : 2, static_cast<int>(std::min<long>(waitMs, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ANA_ERROR(tmpLog_, "select() fails\n");
            return -1;
        }
        if (waits[1].revents != 0) {
            ANA_DEBUG(10, "The wait for the engine of analyzer '%s' ended by a stop\n", name().c_str());
            return -1;
        }
        // A connection made before the process ended is still taken: its
        // failure is the exchange's to see.
        if (waits[0].revents == 0) {
            if (watching && ((watched && waits[2].revents != 0) || (!watched && ready == 0))) {
                siginfo_t info;
                if (reapEnded(watched ? 0 : WNOHANG, &info)) {
                    childReaped_ = true;
                    if (info.si_pid != 0 && info.si_code == CLD_EXITED && info.si_status == 0) {
                        ANA_NOTICE(tmpLog_,
                                   "Launcher of analyzer '%s' ended with exit status 0; the wait for its "
                                   "engine's connection goes on (%ld ms left)\n",
                                   name().c_str(), std::max(0L, limit - msSince(start)));
                        continue;
                    }
                    ANA_ERROR(tmpLog_, "ANA-0023 engine process of analyzer '%s' ended before it connected: %s\n",
                              name().c_str(), howEnded(info).c_str());
                    return -1;
                }
            }
            continue;
        }
        // Non-blocking, so that no write can hold the analyzer's thread past
        // a stop (sendPieces waits for room together with the stop).
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                continue;
            ANA_ERROR(tmpLog_, "accept() fails\n");
            return -1;
        }
        if (!peerAllowed(fd)) {
            ::close(fd);
            continue;
        }
        // The accepted socket does not inherit the listener's send buffer.
        raiseSendBuffer(fd);
        return fd;
    }
}

void Analyzer64::raiseSendBuffer(int fd) {
    const int wanted = settings::engineSendBufferBytes();
    int size = 0;
    socklen_t length = sizeof size;
    bool known = getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0;
    if (known)
        ANA_DEBUG(10, "SO_SNDBUF size: %d\n", size);
    else
        ANA_ERROR(tmpLog_, "CRT-0026 Failed to get SO_SNDBUF size: %s\n", last_error_message()->c_str());
    if (!known || size < wanted) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0)
            ANA_ERROR(tmpLog_, "CRT-0026 Failed to set SO_SNDBUF size: %s\n", last_error_message()->c_str());
        length = sizeof size;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0)
            ANA_DEBUG(10, "New SO_SNDBUF size: %d\n", size);
        else
            ANA_ERROR(tmpLog_, "CRT-0026 Failed to get SO_SNDBUF size: %s\n", last_error_message()->c_str());
    }
}

void Analyzer64::closeSocket() {
    delete is_;
    is_ = nullptr;
    const bool taken = in_buf_ != nullptr;
    delete in_buf_;
    in_buf_ = nullptr;
    if (out_fd_ != -1 && out_fd_ != sock_)
        ::close(out_fd_);
    if (sock_ != -1 && !taken)
        ::close(sock_);
    sock_ = -1;
    out_fd_ = -1;
}

bool Analyzer64::waitChildExit(long ms) {
    if (child_pidfd_ >= 0) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            long left = ms - msSince(start);
            struct pollfd wait;
            wait.fd = child_pidfd_;
            wait.events = POLLIN;
            wait.revents = 0;
            int ready = ::poll(&wait, 1, static_cast<int>(left > 0 ? left : 0));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }
    // No process descriptor: our own unreaped child keeps its id, so waiting
    // on the id is safe as long as nobody else reaps it.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(child_pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        if (info.si_pid != 0)
            return true;
        if (msSince(start) >= ms)
            return false;
        struct timespec tick = {0, 10 * 1000000L};
        nanosleep(&tick, nullptr);
    }
}

void Analyzer64::signalChild(int signo) {
    if (child_pidfd_ >= 0)
        pidfd_send_signal(child_pidfd_, signo, nullptr, 0);
    else
        ::kill(child_pid_, signo);
}

bool Analyzer64::reapEnded(int flags, siginfo_t* info) {
    std::memset(info, 0, sizeof *info);
    int res;
    do {
        res = child_pidfd_ >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_pidfd_), info,
                                         WEXITED | flags)
                                : waitid(P_PID, static_cast<id_t>(child_pid_), info, WEXITED | flags);
    } while (res != 0 && errno == EINTR);
    const bool ended = res == 0 ? info->si_pid != 0 : errno == ECHILD;
    if (res != 0)
        std::memset(info, 0, sizeof *info);
    if (ended && child_pidfd_ >= 0) {
        ::close(child_pidfd_);
        child_pidfd_ = -1;
    }
    return ended;
}

std::string Analyzer64::howEnded(const siginfo_t& info) {
    if (info.si_pid == 0)
        return "exit status unknown";
    if (info.si_code == CLD_EXITED)
        return "exit status " + std::to_string(info.si_status);
    return "killed by signal " + std::to_string(info.si_status);
}

void Analyzer64::reapChild() {
    siginfo_t info;
    if (reapEnded(WNOHANG, &info) && info.si_pid != 0) {
        if (info.si_code == CLD_EXITED)
            ANA_DEBUG(10, "The child %d exited with status %d\n", static_cast<int>(child_pid_), info.si_status);
        else
            ANA_DEBUG(10, "The child %d was ended by signal %d\n", static_cast<int>(child_pid_), info.si_status);
    } else {
        ANA_WARNING(tmpLog_, "The child %d of analyzer '%s' could not be reaped\n", static_cast<int>(child_pid_),
                    name().c_str());
    }
    if (child_pidfd_ >= 0)
        ::close(child_pidfd_);
    child_pidfd_ = -1;
}

void Analyzer64::killChild() {
    if (child_pid_ != 0) {
        // A process that ended before the engine connected (a failed
        // launcher, or one that exited 0 and left its engine in the
        // background) was reaped then: its id may name another process by
        // now, so it is neither waited for nor signalled. An engine left so
        // is no child of ours: the SHUTDOWN command and the close of its
        // connection end it.
        if (!childReaped_) {
            const long step = settings::engineKillStepMs();
            for (int counter = 0;;) {
                if (waitChildExit(counter == 1 ? 2 * step : step))
                    break;
                ANA_DEBUG(10, "The child is still alive! Let's terminate it...\n");
                ++counter;
                if (counter == 1) {
                    signalChild(SIGTERM);
                    continue;
                }
                signalChild(SIGKILL);
                // Nothing survives SIGKILL for long; whatever the step, the
                // process is waited for so that it can be reaped.
                waitChildExit(std::max(2 * step, kKilledExitWaitMs));
                break;
            }
            reapChild();
        }
        closeSocket();
        child_pid_ = 0;
        childReaped_ = false;
    }
    if (parent_)
        parent_->removeChild(this);
}

// ---------------------------------------------------------------------------
// The conversation

CPMediaFrame Analyzer64::makeResult(CPMediaFrame& in) {
    MediaFrame* made = new MediaFrame(nullptr, 0, MediaFrame::MEDIA_METADATA, in->stream_num);
    made->pts = in->pts;
    made->status = in->status;
    return CPMediaFrame(made);
}

CPMediaFrame Analyzer64::processFrame(CPMediaFrame& in, int* status) {
    *status = 0;
    CPMediaFrame result = makeResult(in);
    const MediaFrame* source = in.get();

    const AVFrame* picture = source->picture;
    if (source->media_type != MediaFrame::MEDIA_VIDEO || source->status == MediaFrame::STATUS_SKIPPED ||
        !picture || picture->format != pixelFormat_)
        return result;
    // Frames still queued when the engine failed find its connection closed
    // until a restart; the failure has been logged already.
    if (out_fd_ == -1) {
        ANA_DEBUG(10, "No connection to analyzer '%s': the frame [%ld.%06ld] is not sent\n", name().c_str(),
                  static_cast<long>(source->pts.tv_sec), static_cast<long>(source->pts.tv_usec));
        return result;
    }
    if (initPending_) {
        firstExchange(in, result);
        // Later answers are FRAME answers, also when this exchange failed
        // (a new engine starts with a new connection).
        connecting_ = false;
    } else {
        frameExchange(in, result);
    }
    return result;
}

void Analyzer64::firstExchange(CPMediaFrame& in, CPMediaFrame& result) {
    const AVFrame* picture = in->picture;
    ANA_NOTICE(tmpLog_, "Decoded frame size: %dx%d, linesizes: %d, %d, %d, %d\n", picture->width, picture->height,
               picture->linesize[0], picture->linesize[1], picture->linesize[2], picture->linesize[3]);
    result->width = in->width;
    result->height = in->height;
    if (!parseAnalyzerOutput(result))
        return;
    // Read by the container thread as it hands frames over (Analyzer::pushFrame).
    __atomic_store_n(&initPending_, false, __ATOMIC_RELEASE);

    std::string text;
    const quex_json* specific = quex_json_object_get(config_, "engine-specific");
    if (quex_json_object_size(specific) > 0) {
        char* dumped = quex_json_dump_string_format(specific, 0);
        if (dumped)
            text = dumped;
        quex_json_free(dumped);
    }
    if (!text.empty()) {
        // The engine configuration may carry credentials: only its size is logged.
        ANA_DEBUG(10, "jsCfg to send: %zu bytes\n", text.size());
        const uint32_t seq = ++seq_;
        send_buf_ = (boost::format(k_cfg_hdr_tmpl) % seq % text.size() % text).str();
        ssize_t written = sendText(send_buf_);
        if (written < 0) {
            int error = errno;
            ANA_ERROR(tmpLog_, "ANA-0011 Failed to write to analyzer '%s': %s, errno=%d\n", name().c_str(),
                      last_error_message()->c_str(), error);
            engineFailure();
            return;
        }
        if (static_cast<size_t>(written) != send_buf_.size()) {
            ANA_ERROR(tmpLog_, "ANA-0011 Wrong number of bytes written to analyzer '%s': %zu (%ld)\n",
                      name().c_str(), static_cast<size_t>(written), static_cast<long>(send_buf_.size()));
            setState(5, k_abnormal_closure);
            killChild();
            return;
        }
        if (!parseAnalyzerOutput(result))
            return;
    }
    parseAnalyzerOutput(result);
}

void Analyzer64::frameExchange(CPMediaFrame& in, CPMediaFrame& result) {
    const AVFrame* picture = in->picture;
    if (seq_.load() <= 3)
        ANA_DEBUG(10, "Decoded frame size: %dx%d, linesizes: %d, %d, %d, %d\n", picture->width, picture->height,
                  picture->linesize[0], picture->linesize[1], picture->linesize[2], picture->linesize[3]);

    // The engine reads exactly the FrameSize of the INIT header, so a picture
    // of another size (the camera changed its resolution) cannot be sent on
    // this connection: the engine is ended, and the container's retry agrees
    // the new size with a new one.
    const int rows = picture->height & ~15;
    if (picture->width != agreedWidth_ || rows != agreedHeight_) {
        ANA_WARNING(tmpLog_, "Picture size of analyzer '%s' changed from the agreed %dx%d to %dx%d; the engine is "
                    "restarted\n", name().c_str(), agreedWidth_, agreedHeight_, picture->width, picture->height);
        engineFailure();
        return;
    }

    const uint32_t seq = ++seq_;
    send_buf_ = (frame_hdr_fmt_ % seq % static_cast<long>(in->pts.tv_sec) % static_cast<long>(in->pts.tv_usec)).str();

    const AVPixelFormat format = static_cast<AVPixelFormat>(pixelFormat_);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    int packed[4] = {0, 0, 0, 0};
    av_image_fill_linesizes(packed, format, agreedWidth_);
    int planes = av_pix_fmt_count_planes(format);
    if (planes > 3)
        planes = 3;
    int order[3] = {0, 1, 2};
    if (yv12_) {
        order[1] = 2;
        order[2] = 1;
    }

    struct iovec pieces[4];
    int count = 0;
    pieces[count].iov_base = send_buf_.data();
    pieces[count].iov_len = send_buf_.size();
    ++count;
    bool padded = false;
    for (int p = 0; p < planes; ++p)
        padded = padded || picture->linesize[p] != packed[p];
    size_t expected = send_buf_.size();
    if (!padded) {
        for (int i = 0; i < planes; ++i) {
            const int p = order[i];
            const int height = p == 0 ? rows : AV_CEIL_RSHIFT(rows, desc->log2_chroma_h);
            const size_t bytes = static_cast<size_t>(packed[p]) * static_cast<size_t>(height);
            if (bytes == 0)
                continue;
            pieces[count].iov_base = picture->data[p];
            pieces[count].iov_len = bytes;
            expected += bytes;
            ++count;
        }
    } else {
        // Line padding would break the agreed layout: the rows are gathered.
        frameRows_.clear();
        for (int i = 0; i < planes; ++i) {
            const int p = order[i];
            const int height = p == 0 ? rows : AV_CEIL_RSHIFT(rows, desc->log2_chroma_h);
            for (int r = 0; r < height; ++r)
                frameRows_.append(reinterpret_cast<const char*>(picture->data[p]) +
                                      static_cast<ptrdiff_t>(r) * picture->linesize[p],
                                  static_cast<size_t>(packed[p]));
        }
        pieces[count].iov_base = frameRows_.data();
        pieces[count].iov_len = frameRows_.size();
        expected += frameRows_.size();
        ++count;
    }

    ssize_t written = sendPieces(pieces, count);
    if (written < 0) {
        int error = errno;
        ANA_ERROR(tmpLog_, "ANA-0011 Failed to write to analyzer '%s': %s, errno=%d\n", name().c_str(),
                  last_error_message()->c_str(), error);
        engineFailure();
        return;
    }
    if (static_cast<size_t>(written) != expected) {
        ANA_ERROR(tmpLog_, "ANA-0011 Wrong number of bytes written to analyzer '%s': %ld (%zu)\n", name().c_str(),
                  static_cast<long>(written), expected);
        engineFailure();
        return;
    }
    ANA_DEBUG(10, "Written to '%s' analyzer: %s\n", name().c_str(), send_buf_.c_str());
    if (parseAnalyzerOutput(result) && !ready_.load())
        ready_ = true;
}

ssize_t Analyzer64::sendText(const std::string& text) {
    struct iovec piece;
    piece.iov_base = const_cast<char*>(text.data());
    piece.iov_len = text.size();
    return sendPieces(&piece, 1);
}

ssize_t Analyzer64::sendPieces(struct iovec* pieces, int count) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(settings::engineIoTimeoutMs());
    StopBoundWait room(stopFd_, settings::engineStopTimeoutMs());
    size_t sent = 0;
    int first = 0;
    auto failed = [&sent]() -> ssize_t { return sent > 0 ? static_cast<ssize_t>(sent) : -1; };
    for (;;) {
        while (first < count && pieces[first].iov_len == 0)
            ++first;
        if (first == count)
            return static_cast<ssize_t>(sent);
        ssize_t put = ::writev(out_fd_, pieces + first, count - first);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            size_t taken = static_cast<size_t>(put);
            while (taken > 0 && taken >= pieces[first].iov_len)
                taken -= pieces[first++].iov_len;
            if (taken > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + taken;
                pieces[first].iov_len -= taken;
            }
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failed();
        // No room: wait for it, for the message's bound, and once stopped
        // for the stop bound at most, so that an engine that no longer reads
        // cannot hold a stopped analyzer. An error or hang-up also ends the
        // wait; the next write reports it.
        const StopBoundWait::Outcome outcome = room.wait(out_fd_, POLLOUT, end);
        if (outcome == StopBoundWait::EXPIRED)
            errno = EAGAIN;
        if (outcome != StopBoundWait::READY)
            return failed();
    }
}

void Analyzer64::engineFailure() {
    killChild();
    setState(5, k_abnormal_closure);
}

bool Analyzer64::parseAnalyzerOutput(CPMediaFrame& frame) {
    // An engine may take long to load its model before its first answers.
    return handleAnswer(frame, initPending_,
                        connecting_ ? settings::engineStartTimeoutMs() : settings::engineIoTimeoutMs());
}

bool Analyzer64::readAnswerLine(long waitMs) {
    answerLine_.clear();
    if (!is_) {
        ANA_ERROR(tmpLog_, "ANA-0009 Error reading from analyzer '%s', is_ == NULL\n", name().c_str());
        return false;
    }
    auto streamError = [this]() {
        if (in_buf_->endedByStop()) {
            ANA_WARNING(tmpLog_, "Analyzer '%s' did not answer within %ld ms of the stop\n", name().c_str(),
                        settings::engineStopTimeoutMs());
            return;
        }
        ANA_ERROR(tmpLog_, "ANA-0009 Error reading from analyzer '%s', badbit=%d, failbit=%d, eofbit=%d: %s\n",
                  name().c_str(), is_->bad() ? 1 : 0, is_->fail() ? 1 : 0, is_->eof() ? 1 : 0,
                  last_error_message()->c_str());
    };
    in_buf_->arm(waitMs, settings::engineStopTimeoutMs());
    if (!is_->good()) {
        streamError();
        return false;
    }
    // Like std::getline, with a bound on the line's length.
    const size_t limit = settings::answerMaxBytes();
    std::streambuf* buffer = is_->rdbuf();
    bool complete = false;
    errno = 0;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            break;
        if (c == '\n') {
            complete = true;
            break;
        }
        if (answerLine_.size() >= limit) {
            is_->setstate(std::ios::failbit);
            ANA_ERROR(tmpLog_, "ANA-0009 Answer of analyzer '%s' is longer than %zu bytes\n", name().c_str(), limit);
            return false;
        }
        answerLine_.push_back(static_cast<char>(c));
    }
    if (!complete) {
        if (in_buf_->error())
            is_->setstate(std::ios::badbit);
        is_->setstate(answerLine_.empty() ? (std::ios::eofbit | std::ios::failbit) : std::ios::eofbit);
        if (is_->fail()) {
            streamError();
            return false;
        }
    }
    return true;
}

bool Analyzer64::handleAnswer(CPMediaFrame& frame, bool hello, long waitMs) {
    if (!readAnswerLine(waitMs)) {
        // An engine that did not answer within the stop bound is ended by
        // the destroy that follows the stop, not as a failure.
        if (!in_buf_ || !in_buf_->endedByStop())
            engineFailure();
        return false;
    }

    quex_json* answer = nullptr;
    quex_json* objects = nullptr;
    bool pastStatus = false;
    bool handled = false;
    try {
        handled = answerSteps(frame, hello, &answer, &objects, &pastStatus);
    } catch (const std::exception& e) {
        ANA_ERROR(tmpLog_, "exception caught while processing analyzer's %s answer %s: %s\n", name().c_str(),
                  answerLine_.c_str(), e.what());
        handled = pastStatus;
    } catch (...) {
        ANA_ERROR(tmpLog_, "unknown exception caught while processing analyzer's %s answer %s\n", name().c_str(),
                  answerLine_.c_str());
        handled = pastStatus;
    }
    quex_json_unref(objects);
    quex_json_unref(answer);
    if (!handled)
        engineFailure();
    return handled;
}

bool Analyzer64::answerSteps(CPMediaFrame& frame, bool hello, quex_json** answer, quex_json** objects,
                             bool* pastStatus) {
    ANA_DEBUG(10, "Read %zu bytes. Analyzer answer: %s\n", answerLine_.size(), answerLine_.c_str());
    quex_json_error error;
    std::memset(&error, 0, sizeof error);
    *answer = quex_json_load_string(answerLine_.c_str(), &error);
    if (!*answer || error.text[0] != '\0') {
        ANA_ERROR(tmpLog_, "Fail to parse %s answer '%s': %s (line: %d, column: %d, pos: %d)\n", name().c_str(),
                  answerLine_.c_str(), error.text, error.line, error.column, error.position);
        return false;
    }

    if (hello && !handleHello(*answer, frame))
        return false;

    const quex_json* records = quex_json_object_get(*answer, "records");
    for (size_t i = 0, n = quex_json_array_size(records); i < n; ++i) {
        const quex_json* record = quex_json_array_get(records, i);
        const quex_json* cat = quex_json_object_get(record, "cat");
        const quex_json* rec = quex_json_object_get(record, "rec");
        if (quex_json_typeof(cat) != QUEX_JSON_INTEGER || quex_json_typeof(rec) != QUEX_JSON_STRING)
            continue;
        const char* text = quex_json_string_get(rec);
        switch (quex_json_integer_get(cat)) {
        case 0:
        case 1: ANA_DEBUG(10, "%s\n", text); break;
        case 2: ANA_WARNING(tmpLog_, "%s\n", text); break;
        case 3: ANA_ERROR(tmpLog_, "%s\n", text); break;
        case 4:
            setRestart();
            ANA_ERROR(tmpLog_, "%s\n", text);
            break;
        default: break;
        }
    }

    const quex_json* status = quex_json_object_get(*answer, "status");
    if (status && !processStatus(status))
        return false;
    *pastStatus = true;
    ANA_DEBUG(10, "Analyzer return status 'ok', let's parse it\n");

    if (name() == "vca") {
        const std::string path =
            std::string(quex_config_QUEX_VAR_DIR ? quex_config_QUEX_VAR_DIR : "") + "/conf/" + objId_ + "/vca.port";
        if (FILE* file = fopen(path.c_str(), "r")) {
            unsigned short port = 0;
            if (fscanf(file, "%hu", &port) == 1)
                quex_stats_insert_longs(objId_.c_str(), "STAT_VAE_VCA_WEB_PORT", static_cast<long>(port), nullptr);
            fclose(file);
        }
    }

    const quex_json* objs = quex_json_object_get(*answer, "objs");
    if (quex_json_typeof(objs) != QUEX_JSON_STRING)
        return true;
    const char* text = quex_json_string_get(objs);
    std::memset(&error, 0, sizeof error);
    *objects = quex_json_load_string(text, &error);
    if (!*objects || error.text[0] != '\0') {
        ANA_ERROR(tmpLog_, "Fail to parse %s objects data '%s': %s (line: %d, column: %d, pos: %d)\n", name().c_str(),
                  text, error.text, error.line, error.column, error.position);
        return true;
    }
    ANA_DEBUG(10, "[%ld.%06ld] => METADATA from analyzer '%s': %s\n", static_cast<long>(frame->pts.tv_sec),
              static_cast<long>(frame->pts.tv_usec), name().c_str(), text);
    if (quex_json_typeof(*objects) == QUEX_JSON_ARRAY) {
        for (size_t i = 0; i < quex_json_array_size(*objects); ++i)
            processMetadata(quex_json_array_get(*objects, i), frame);
    } else {
        processMetadata(*objects, frame);
    }
    appendObjectsData(&frame->jsObjectsData, *objects);
    __atomic_add_fetch(&curStats_.metadata_bytes, static_cast<uint32_t>(std::strlen(text)), __ATOMIC_RELAXED);
    return true;
}

bool Analyzer64::handleHello(quex_json* answer, CPMediaFrame& frame) {
    std::string word;
    if (!takePixelFormat(quex_json_object_get(answer, "format"), &word))
        return false;
    // The word of the INIT header is the layout of every FRAME: the pictures
    // are converted to it, whatever discovery chose.
    if (word == "YUV420P" || word == "YV12") {
        pixelFormat_ = AV_PIX_FMT_YUV420P;
        yv12_ = word == "YV12";
    } else if (!word.empty()) {
        yv12_ = false;
    }

    const unsigned w0 = frame->width;
    const unsigned h0 = frame->height;
    const quex_json* width = quex_json_object_get(answer, "width");
    const quex_json* height = quex_json_object_get(answer, "height");
    if (quex_json_typeof(width) == QUEX_JSON_INTEGER && quex_json_typeof(height) == QUEX_JSON_INTEGER) {
        const long long wv = quex_json_integer_get(width);
        const long long hv = quex_json_integer_get(height);
        const uint32_t w = static_cast<uint32_t>(wv);
        const uint32_t h = static_cast<uint32_t>(hv);
        // Sizes below 16 cannot be fitted to (the fitted width is a multiple of 16).
        if (wv < 16 || hv < 16 || w < 16 || h < 16) {
            ANA_ERROR(tmpLog_, "Invalid picture size %lldx%lld in the hello answer of analyzer '%s'\n", wv, hv,
                      name().c_str());
            return false;
        }
        ANA_DEBUG(10, "Preparing FrameSize from %dx%d (%ux%u)\n", static_cast<int>(w0), static_cast<int>(h0), w, h);
        if (w0 > w || h0 > h) {
            const float r = std::max(static_cast<float>(h0) / static_cast<float>(h),
                                     static_cast<float>(w0) / static_cast<float>(w));
            int fitted = static_cast<int>(static_cast<float>(w0) / r + 0.5f);
            fitted -= fitted % 16;
            maxWidth_ = fitted;
            frame->width = static_cast<uint16_t>(fitted);
            frame->height = static_cast<uint16_t>(w0 ? ((static_cast<unsigned>(fitted) * h0) / w0) & ~15u : 0);
        } else {
            frame->height = static_cast<uint16_t>(h0 & ~15u);
        }
    } else {
        // The container hands this analyzer pictures whose height it rounded
        // down to a multiple of 16; the agreed size says the same.
        frame->height = static_cast<uint16_t>(h0 & ~15u);
    }

    const int frameSize =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(pixelFormat_), frame->width, frame->height, 1);
    if (frameSize <= 0) {
        ANA_ERROR(tmpLog_, "Invalid picture size %dx%d agreed with analyzer '%s'\n", frame->width, frame->height,
                  name().c_str());
        return false;
    }
    agreedWidth_ = frame->width;
    agreedHeight_ = frame->height;
    agreedFrameSize_ = frameSize;

    send_buf_ = (boost::format(k_init_hdr_tmpl) % 2.0 % word % frame->width % frame->height % frameSize).str();
    ssize_t written = sendText(send_buf_);
    if (written < 0) {
        int error = errno;
        ANA_ERROR(tmpLog_, "ANA-0011 Failed to write to analyzer '%s': %s, errno=%d\n", name().c_str(),
                  last_error_message()->c_str(), error);
        return false;
    }
    if (static_cast<size_t>(written) != send_buf_.size()) {
        ANA_ERROR(tmpLog_, "ANA-0011 Wrong number of bytes written to analyzer '%s': %ld (%zu)\n", name().c_str(),
                  static_cast<long>(written), send_buf_.size());
        return false;
    }
    ANA_DEBUG(10, "Written to analyzer '%s': %s\n", name().c_str(), send_buf_.c_str());
    return true;
}

void Analyzer64::destroy() {
    // A restart that began before the stop is still setting the engine up
    // on the container's thread; the stop ends its waits, and the ending
    // starts from what it leaves.
    {
        std::unique_lock<std::mutex> guard(frameMutex_);
        frameDone_.wait(guard, [this] { return !restarting_; });
    }
    ANA_DEBUG(10, "Analyzer64::destroy() for '%s'\n", name().c_str());
    // An engine that failed was ended with its connection, and one that never
    // connected has none: its failure was logged when it happened, and a write
    // to no descriptor would only add a misleading error.
    if (out_fd_ == -1)
        ANA_DEBUG(10, "No connection to analyzer '%s': the SHUTDOWN command is not sent\n", name().c_str());
    else
        shutdownExchange();
    CompositeModule::destroy();
    killChild();
    setState(0, "");
}

void Analyzer64::shutdownExchange() {
    ANA_NOTICE(tmpLog_, "Sending SHUTDOWN command to the analyzer '%s'...\n", name().c_str());
    const uint32_t seq = ++seq_;
    send_buf_ = (boost::format(k_shutdown_tmpl) % seq).str();
    ssize_t written = sendText(send_buf_);
    if (written < 0) {
        int error = errno;
        ANA_ERROR(tmpLog_, "ANA-0011 Failed to send SHUTDOWN command to analyzer '%s': %s, errno=%d\n",
                  name().c_str(), last_error_message()->c_str(), error);
    } else if (static_cast<size_t>(written) != send_buf_.size()) {
        ANA_ERROR(tmpLog_, "ANA-0011 Wrong number of bytes written to analyzer '%s': %ld (%zu)\n", name().c_str(),
                  static_cast<long>(written), send_buf_.size());
    } else {
        ANA_DEBUG(10, "SHUTDOWN command sent successfully, going to read...\n");
        // A slow engine that missed the stop bound of its last answer is
        // given the same bound again for this one.
        if (in_buf_ && in_buf_->endedByStop())
            is_->clear();
        CPMediaFrame scratch(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_METADATA, streamNum_));
        // Whatever comes now answers the SHUTDOWN command, never a hello.
        handleAnswer(scratch, false, settings::engineIoTimeoutMs());
    }
}

} // namespace ostravine

extern "C" OSTRAVINE_API void torvane_test_peer_credentials(int (*reader)(int fd, struct ucred* peer)) {
    ostravine::peerCredentialsReader.store(reader, std::memory_order_release);
}

extern "C" OSTRAVINE_API void torvane_test_engine_pidfd_open(int (*opener)(pid_t pid, unsigned flags)) {
    ostravine::pidfdOpener.store(opener, std::memory_order_release);
}
