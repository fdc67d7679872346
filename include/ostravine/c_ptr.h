// Reference-counted handle: the way frames travel between modules, threads
// and engine libraries.
//
// All copies of a handle share one object, one heap-held count and one
// recursive Mutex guarding that count; the last copy to go deletes the
// object, the count and the lock. A handle made from nothing (null) still has
// its count and lock. The handle owns one share; get(), -> and * hand out the
// shared object, borrowed for as long as some copy lives. Copies may be made
// and released from any threads at once; a single handle object is used by
// one thread at a time. The object itself is not locked.
//
// A moved-from handle holds nothing (no object, no count, no lock).
//
// Defined here so that engine libraries compile it in. Layout is part of the
// engine interface: object, counter, mutex.
#ifndef OSTRAVINE_C_PTR_H
#define OSTRAVINE_C_PTR_H

#include <cstdint>
#include <memory>

#include "Mutex.h"

namespace ostravine {

template <class T>
class c_ptr {
public:
    // Takes ownership of `p` (may be null).
    c_ptr(T* p = nullptr) : object(p), counter(nullptr), mutex(nullptr) {
        std::unique_ptr<int64_t> count(new int64_t(1));
        mutex = new Mutex(false);
        counter = count.release();
    }

    // Shares the source's object; the source is taken by reference.
    c_ptr(const c_ptr& other) : object(other.object), counter(other.counter), mutex(other.mutex) {
        if (counter) {
            mutex->lock();
            ++*counter;
            mutex->unlock();
        }
    }

    c_ptr(c_ptr&& other) noexcept : object(other.object), counter(other.counter), mutex(other.mutex) {
        other.object = nullptr;
        other.counter = nullptr;
        other.mutex = nullptr;
    }

    ~c_ptr() { Release(); }

    // Takes the new share before giving up the old one, so that assigning a
    // handle whose last other copy is this one (or itself) is safe.
    c_ptr& operator=(const c_ptr& other) {
        if (counter == other.counter)
            return *this;
        if (other.counter) {
            other.mutex->lock();
            ++*other.counter;
            other.mutex->unlock();
        }
        T* newObject = other.object;
        int64_t* newCounter = other.counter;
        Mutex* newMutex = other.mutex;
        Release();
        object = newObject;
        counter = newCounter;
        mutex = newMutex;
        return *this;
    }

    c_ptr& operator=(c_ptr&& other) noexcept {
        if (this == &other)
            return *this;
        if (counter == other.counter) {
            other.Release();
            return *this;
        }
        // Take the source's share first: it may live inside the object that
        // releasing ours deletes.
        T* newObject = other.object;
        int64_t* newCounter = other.counter;
        Mutex* newMutex = other.mutex;
        other.object = nullptr;
        other.counter = nullptr;
        other.mutex = nullptr;
        Release();
        object = newObject;
        counter = newCounter;
        mutex = newMutex;
        return *this;
    }

    // Gives up this handle's share; the last share deletes the object. The
    // handle holds nothing afterwards.
    void Release() {
        if (!counter)
            return;
        Mutex* lock = mutex;
        lock->lock();
        if (--*counter == 0) {
            delete object;
            delete counter;
            lock->unlock();
            delete lock;
        } else {
            lock->unlock();
        }
        object = nullptr;
        counter = nullptr;
        mutex = nullptr;
    }

    // Borrowed: valid while any copy of the handle lives.
    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    bool isNull() const { return object == nullptr; }

    // Number of handles sharing the object (0 for a moved-from handle).
    int64_t count() const {
        if (!counter)
            return 0;
        mutex->lock();
        int64_t n = *counter;
        mutex->unlock();
        return n;
    }

    T* object;
    int64_t* counter;
    Mutex* mutex;
};

} // namespace ostravine

#endif
