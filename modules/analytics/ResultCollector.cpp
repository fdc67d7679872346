// ResultCollector: results of a channel's analyzers, taken by the container
// thread with a bounded wait.
#include "ResultCollector.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace ostravine {

// Sending threads queue frames and a consumer takes them one at a time, waiting no longer than its
// deadline. Each frame travels with the id of the thread that pushed it, in two queues that must
// stay in step. One lock guards the queues, the closed flag, the wake counters and the set of
// ended threads. Pushing, closing and waking each signal the condition, so that a waiting take
// looks at this state again.
ResultCollector::ResultCollector()
    : Module(nullptr, "Object assember", ""), wakes_(0), wakesSeen_(0), closed_(false) {
    // The clock must be chosen before the condition is initialised. Monotonic time keeps a wall
    // clock change from stretching or cutting a wait.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&arrived_, &attributes);
    pthread_condattr_destroy(&attributes);
}

ResultCollector::~ResultCollector() { pthread_cond_destroy(&arrived_); }

void ResultCollector::stop() {
    MutexGuard guard(queueCond_);
    // Records the calling thread itself, so this must run on the thread that hasEnded is later
    // asked about.
    ended_.insert(pthread_self());
}

void ResultCollector::join() {
    MutexGuard guard(queueCond_);
    ended_.insert(pthread_self());
}

void ResultCollector::pushFrame(CPMediaFrame& frame) {
    MutexGuard guard(queueCond_);
    frameQueue_.push_back(frame);
    senders_.push_back(pthread_self());
    pthread_cond_broadcast(&arrived_);
}

ResultCollector::Outcome ResultCollector::take(CPMediaFrame* result, pthread_t* from,
                                               std::chrono::steady_clock::time_point deadline) {
    // The monotonic clock of the condition and steady_clock are the same on
    // Linux; the deadline is turned into that clock's time once.
    const auto left = deadline - std::chrono::steady_clock::now();
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    if (left > std::chrono::steady_clock::duration::zero()) {
        // The carry keeps tv_nsec below one second: 1.5 s left at tv_nsec 800000000 gives
        // 2300000000, hence 2 s more and 300000000.
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + until.tv_nsec;
        until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }

    MutexGuard guard(queueCond_);
    for (;;) {
        // Frames come before closing and wakes, so those queued before close are still handed out,
        // even past the deadline.
        if (!frameQueue_.empty()) {
            *result = std::move(frameQueue_.front());
            frameQueue_.pop_front();
            *from = senders_.front();
            senders_.pop_front();
            return TAKEN;
        }
        if (closed_)
            return CLOSED;
        if (wakes_ != wakesSeen_) {
            // Catching up in one step merges wakes: three calls before a take give one WOKEN.
            wakesSeen_ = wakes_;
            return WOKEN;
        }
        // The lock is held exactly once here, so the wait releases it.
        if (pthread_cond_timedwait(&arrived_, queueCond_.native(), &until) == ETIMEDOUT && frameQueue_.empty() &&
            !closed_ && wakes_ == wakesSeen_)
            return TIMED_OUT;
    }
}

void ResultCollector::close() {
    MutexGuard guard(queueCond_);
    closed_ = true;
    pthread_cond_broadcast(&arrived_);
}

bool ResultCollector::isClosed() {
    MutexGuard guard(queueCond_);
    return closed_;
}

void ResultCollector::wake() {
    MutexGuard guard(queueCond_);
    ++wakes_;
    pthread_cond_broadcast(&arrived_);
}

bool ResultCollector::hasEnded(pthread_t thread) {
    MutexGuard guard(queueCond_);
    return ended_.count(thread) != 0;
}

} // namespace ostravine
