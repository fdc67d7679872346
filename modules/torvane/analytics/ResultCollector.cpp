// ResultCollector: results of a channel's analyzers, taken by the container
// thread with a bounded wait.
#include "ResultCollector.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace ostravine {

ResultCollector::ResultCollector()
    : Module(nullptr, "Object assember", ""), wanted_(1), wakes_(0), wakesSeen_(0), closed_(false) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&arrived_, &attributes);
    pthread_condattr_destroy(&attributes);
}

ResultCollector::~ResultCollector() { pthread_cond_destroy(&arrived_); }

void ResultCollector::stop() {
    MutexGuard guard(queueCond_);
    ended_.insert(pthread_self());
}

void ResultCollector::join() {
    MutexGuard guard(queueCond_);
    ended_.insert(pthread_self());
}

void ResultCollector::pushFrame(CPMediaFrame& frame) {
    bool enough;
    {
        MutexGuard guard(queueCond_);
        frameQueue_.push_back(frame);
        senders_.push_back(pthread_self());
        enough = frameQueue_.size() >= wanted_;
    }
    // Woken after the unlock, the waiter finds the lock free instead of
    // going back to sleep on it until this thread lets go.
    if (enough)
        pthread_cond_broadcast(&arrived_);
}

ResultCollector::Outcome ResultCollector::take(std::optional<CPMediaFrame>* result, pthread_t* from,
                                               std::chrono::steady_clock::time_point deadline, size_t wanted) {
    // The monotonic clock of the condition and steady_clock are the same on
    // Linux; the deadline is turned into that clock's time once.
    const auto left = deadline - std::chrono::steady_clock::now();
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    if (left > std::chrono::steady_clock::duration::zero()) {
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + until.tv_nsec;
        until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    if (wanted == 0)
        wanted = 1;

    MutexGuard guard(queueCond_);
    bool expired = false;
    for (;;) {
        const bool woken = wakes_ != wakesSeen_;
        if (frameQueue_.size() >= wanted || (!frameQueue_.empty() && (closed_ || woken || expired))) {
            result->emplace(std::move(frameQueue_.front()));
            frameQueue_.pop_front();
            *from = senders_.front();
            senders_.pop_front();
            return TAKEN;
        }
        if (closed_)
            return CLOSED;
        if (woken) {
            wakesSeen_ = wakes_;
            return WOKEN;
        }
        if (expired)
            return TIMED_OUT;
        // The lock is held exactly once here, so the wait releases it.
        wanted_ = wanted;
        expired = pthread_cond_timedwait(&arrived_, queueCond_.native(), &until) == ETIMEDOUT;
        wanted_ = 1;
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
