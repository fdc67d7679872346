// Recursive lock with a condition variable.
//
// A Mutex plus a POSIX condition variable used with the inherited mutex.
// wait() must be called with the lock held exactly once by the caller (a
// recursively held mutex is not released by a condition wait); it may wake
// spuriously, so callers re-check their condition. Any thread may signal.
//
// The operations are defined here so that engine libraries compile them in.
// Layout is part of the engine interface: the Mutex part, then the condition.
#ifndef OSTRAVINE_COND_H
#define OSTRAVINE_COND_H

#include <pthread.h>
#include <time.h>

#include "Mutex.h"

namespace ostravine {

class OSTRAVINE_API Cond : public Mutex {
public:
    Cond() : Mutex(false) { pthread_cond_init(&cond_, nullptr); }
    ~Cond() override { pthread_cond_destroy(&cond_); }

    // Releases the inherited mutex while waiting, holds it again on return.
    void wait() { pthread_cond_wait(&cond_, mutex_); }
    // As wait(), up to the wall-clock time `deadline`; false on time-out.
    bool waitUntil(const timespec& deadline) { return pthread_cond_timedwait(&cond_, mutex_, &deadline) == 0; }
    // Wakes one waiter.
    void signal() { pthread_cond_signal(&cond_); }
    // Wakes every waiter.
    void broadcast() { pthread_cond_broadcast(&cond_); }

protected:
    pthread_cond_t cond_;
};

} // namespace ostravine

#endif
