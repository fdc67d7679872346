// Abstract base of every processing node: one POSIX thread per object.
//
// start() creates the thread and returns only after the new thread has run
// init(); the thread then runs execute() and destroy(). The owner either
// joins the thread once and deletes the object afterwards, or detaches it,
// after which the thread deletes its own object when destroy() has returned.
// Destroying a Thread object does nothing to a thread that still runs.
//
// start, join and detach are called by the owner's thread; init, execute and
// destroy run on the new thread. No exception leaves the new thread: what
// init, execute or destroy throw is logged, and destroy still runs (execute
// is skipped when init threw).
//
// Layout and virtual-operation order are part of the engine interface:
// slots 0/1 destructor, 2 start, 3 join, 4 detach, 5 execute, 6 init,
// 7 destroy.
#ifndef OSTRAVINE_THREAD_H
#define OSTRAVINE_THREAD_H

#include <pthread.h>

#include "Cond.h"
#include "OstravineApi.h"
#include "ThreadException.h"

namespace ostravine {

class OSTRAVINE_API Thread {
public:
    Thread();
    // Leaves a running thread alone: owners stop and join first.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Throws ThreadException when the thread cannot be created or the object
    // was already started.
    virtual void start();
    // Throws ThreadException before start, after a join or detach, or with
    // the system's text when pthread_join fails.
    virtual void join();
    // Throws ThreadException before start or after a join or detach. When
    // the thread has already ended, the object is deleted here and must not
    // be touched after the call.
    virtual void detach();
    // detach(), telling the caller whether the thread had already ended, in
    // which case the object was deleted here and is gone. Not virtual, so
    // that the engine interface's slots stay as they are.
    bool detachOrDelete();

    // Waits up to timeoutMs for the thread to have run destroy(); true when
    // it has, or when it was never started. The owner calls it before join()
    // to bound a teardown; it joins nothing.
    bool waitFinished(long timeoutMs);

    // The start routine handed to pthread_create; `self` is the Thread.
    static void* entryPoint(void* self);

    // The thread's body; run by entryPoint only.
    virtual void execute() = 0;
    // Runs on the new thread before start() returns.
    virtual void init();
    // Runs on the new thread after execute().
    virtual void destroy();

protected:
    pthread_t tid_;
    bool detached;
    bool started;
    // Set by the first join; sits in what was padding after `started`.
    bool joined_;
    // Set by the thread under startCond_ once destroy() has returned; decides
    // with `detached` who deletes a detached object. Also in that padding.
    bool finished_;
    Cond startCond_;

    friend struct LayoutProbe;
};

} // namespace ostravine

#endif
