// Thread: one POSIX thread per object, with a start that waits for init.
#include "Thread.h"

#include <cxxabi.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "FwLog.h"

namespace ostravine {

namespace {

const char kNotStarted[] = "Thread was not started";

bool loadFlag(const bool& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }

// Runs one stage of the thread's life; forced unwinding (thread cancellation)
// passes through, every other exception is logged and swallowed.
// True when the stage returned normally.
template <class Stage>
bool runStage(Thread* self, const char* stage, Stage&& body) {
    try {
        body();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const ThreadException& e) {
        FW_ERROR("Thread %p: %s() failed: %s\n", static_cast<void*>(self), stage, e.what());
    } catch (const std::exception& e) {
        FW_ERROR("Thread %p: %s() failed: %s\n", static_cast<void*>(self), stage, e.what());
    } catch (...) {
        FW_ERROR("Thread %p: %s() failed: unknown exception\n", static_cast<void*>(self), stage);
    }
    return false;
}

} // namespace

Thread::Thread() : tid_(0), detached(false), started(false), joined_(false), finished_(false) {}

Thread::~Thread() {}

void Thread::start() {
    if (tid_ != 0)
        throw ThreadException("Thread was already started");
    pthread_t tid;
    if (pthread_create(&tid, nullptr, &Thread::entryPoint, this) != 0)
        throw ThreadException(
            "Can not create thread: not enough system resources to create a process for the new thread");
    tid_ = tid;
    startCond_.lock();
    while (!started)
        startCond_.wait();
    startCond_.unlock();
}

void Thread::join() {
    if (tid_ == 0)
        throw ThreadException(kNotStarted);
    if (joined_ || loadFlag(detached))
        throw ThreadException("Thread was already joined or detached");
    int error = pthread_join(tid_, nullptr);
    if (error != 0) {
        char text[128] = {0};
        throw ThreadException(strerror_r(error, text, sizeof text));
    }
    joined_ = true;
}

void Thread::detach() { detachOrDelete(); }

bool Thread::detachOrDelete() {
    if (tid_ == 0)
        throw ThreadException(kNotStarted);
    if (joined_ || loadFlag(detached))
        throw ThreadException("Thread was already joined or detached");
    int error = pthread_detach(tid_);
    if (error != 0) {
        char text[128] = {0};
        throw ThreadException(strerror_r(error, text, sizeof text));
    }
    // The thread reads `detached` once, under this lock, after destroy():
    // whichever of the two comes second deletes the object.
    startCond_.lock();
    __atomic_store_n(&detached, true, __ATOMIC_RELEASE);
    const bool ended = finished_;
    startCond_.unlock();
    if (ended)
        delete this;
    return ended;
}

bool Thread::waitFinished(long timeoutMs) {
    if (tid_ == 0)
        return true;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    startCond_.lock();
    bool ended = finished_;
    while (!ended) {
        // The condition variable waits on the wall clock; the deadline is
        // kept on the monotonic one so that a clock step neither cuts the
        // wait short nor stretches it.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long leftNs = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (leftNs <= 0)
            break;
        if (leftNs > 100000000LL)
            leftNs = 100000000LL;
        timespec wake;
        clock_gettime(CLOCK_REALTIME, &wake);
        wake.tv_nsec += leftNs;
        wake.tv_sec += wake.tv_nsec / 1000000000L;
        wake.tv_nsec %= 1000000000L;
        startCond_.waitUntil(wake);
        ended = finished_;
    }
    startCond_.unlock();
    return ended;
}

void Thread::init() {}

void Thread::destroy() {}

void* Thread::entryPoint(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    // The starter must be released whatever init does, or start() never returns.
    struct ReleaseStarter {
        Thread* thread;
        ~ReleaseStarter() {
            thread->startCond_.lock();
            thread->started = true;
            thread->startCond_.signal();
            thread->startCond_.unlock();
        }
    };
    bool initialised;
    {
        ReleaseStarter release{thread};
        initialised = runStage(thread, "init", [thread] { thread->init(); });
    }
    // A thread whose init failed does not run its body, but still cleans up.
    if (initialised)
        runStage(thread, "execute", [thread] { thread->execute(); });
    runStage(thread, "destroy", [thread] { thread->destroy(); });
    thread->startCond_.lock();
    thread->finished_ = true;
    const bool detached = loadFlag(thread->detached);
    thread->startCond_.broadcast();
    thread->startCond_.unlock();
    // Not detached: the owner joins and deletes, or a later detach() does.
    if (detached)
        delete thread;
    return nullptr;
}

} // namespace ostravine
