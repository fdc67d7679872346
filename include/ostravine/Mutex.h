// Recursive lock of the framework.
//
// A heap-held recursive POSIX mutex. Every lock of the framework is one of
// these (or a Cond), so a thread that holds it may lock it again. The object
// owns its POSIX mutex; native() hands out a pointer to it that stays valid
// for the object's life (condition waits use it). Any thread may lock and
// unlock; a thread unlocks only what it locked.
//
// The operations are defined here so that engine libraries compile them in.
// Layout is part of the engine interface: vtable pointer, mutex pointer,
// lockAtCreation.
#ifndef OSTRAVINE_MUTEX_H
#define OSTRAVINE_MUTEX_H

#include <pthread.h>

#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API Mutex {
public:
    // When lockAtCreation is true the creating thread holds the lock until
    // the destructor releases it.
    explicit Mutex(bool lockAtCreation = false) : mutex_(new pthread_mutex_t), lockAtCreation(lockAtCreation) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (lockAtCreation)
            pthread_mutex_lock(mutex_);
    }

    virtual ~Mutex() {
        if (lockAtCreation)
            pthread_mutex_unlock(mutex_);
        pthread_mutex_destroy(mutex_);
        delete mutex_;
    }

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { pthread_mutex_lock(mutex_); }
    void unlock() { pthread_mutex_unlock(mutex_); }
    // Borrowed pointer to the POSIX mutex, owned by this object.
    pthread_mutex_t* native() { return mutex_; }

protected:
    pthread_mutex_t* mutex_;
    bool lockAtCreation;
};

// Holds a Mutex (taken by reference, which must outlive the guard) for a scope.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

} // namespace ostravine

#endif
