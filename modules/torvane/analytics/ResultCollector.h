// ResultCollector: the container's collecting module ("Object assember").
//
// Every analyzer of a channel has this one module as its child: the
// analyzer's own advance offers each result frame to it (isReady, then
// pushFrame, as to any child), and the container thread takes the results out
// with take(), which waits for at most a given time and returns early when
// the container closes the collector or asks its waiter to look again.
//
// The module is never started. Analyzers' teardown (CompositeModule::destroy)
// calls its stop and join like those of any child; both are ignored, so the
// end of one analyzer's thread never ends the collection for the others, and
// the calling thread is noted as ended (hasEnded).
//
// Ownership: the container owns the collector; queued results are the
// collector's shares until take() hands them over. Threads: analyzer threads
// call isReady, pushFrame, stop and join; the container thread calls take;
// close and wake may come from any thread. Everything is guarded by the
// module's queue lock.
#ifndef OSTRAVINE_RESULT_COLLECTOR_H
#define OSTRAVINE_RESULT_COLLECTOR_H

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "Module.h"

namespace ostravine {

class ResultCollector : public Module {
public:
    enum Outcome {
        TAKEN,      // a result was taken
        TIMED_OUT,  // the deadline passed with the queue empty
        CLOSED,     // the container closed the collector
        WOKEN,      // wake() was called since the previous take
    };

    ResultCollector();
    ~ResultCollector() override;

    // Ignored: only the container ends the collection (close). The calling
    // thread, an analyzer's in its teardown, is noted as ended.
    void stop() override;
    // Ignored: the collector has no thread. Notes the caller as stop does.
    void join() override;
    // Queues a result (handle taken by reference; the queue keeps a share)
    // with the thread that delivered it, and wakes the waiter.
    void pushFrame(CPMediaFrame& frame) override;

    // Takes the oldest result into *result (and its delivering thread into
    // *from); *result is left as it was unless TAKEN. It waits until `wanted`
    // results are queued, or one is and the collector is closed or woken or
    // the deadline has passed, so that the waiter wakes once for the results
    // it needs, not once per result.
    Outcome take(std::optional<CPMediaFrame>* result, pthread_t* from,
                 std::chrono::steady_clock::time_point deadline, size_t wanted = 1);
    // From now on every take that finds the queue empty returns CLOSED.
    void close();
    bool isClosed();
    // Makes the current or the next take return WOKEN once, so that its
    // caller looks at what it waits for again.
    void wake();
    // True once `thread` has called stop or join on the collector.
    bool hasEnded(pthread_t thread);

private:
    pthread_cond_t arrived_;  // with the queue lock; on the monotonic clock
    std::deque<pthread_t> senders_;  // parallel to frameQueue_
    std::set<pthread_t> ended_;
    size_t wanted_;  // queued results that wake the waiter
    uint64_t wakes_;
    uint64_t wakesSeen_;
    bool closed_;
};

} // namespace ostravine

#endif
