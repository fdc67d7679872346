// The Mutex destructor gives back a lock taken at creation before it destroys
// the POSIX mutex. The mutex is freed right after, so the state is looked at
// where it is destroyed: this program puts its own pthread_mutex_destroy in
// front of the system's and asks another thread whether the mutex is free at
// that moment. Mutex is defined in its header, as engine libraries compile
// it, so this program needs no torvane.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Mutex.h"

namespace {

// The mutex whose destruction is watched, and what was seen when it came.
std::atomic<pthread_mutex_t*> watched{nullptr};
enum class Seen { Nothing, Free, Held };
std::atomic<Seen> seen{Seen::Nothing};

bool heldElsewhere(pthread_mutex_t* mutex) {
	bool held = false;
	std::thread other([&] {
		held = pthread_mutex_trylock(mutex) != 0;
		if (!held)
			pthread_mutex_unlock(mutex);
	});
	other.join();
	return held;
}

}  // namespace

extern "C" int pthread_mutex_destroy(pthread_mutex_t* mutex) {
	using Destroy = int (*)(pthread_mutex_t*);
	static const Destroy next = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "pthread_mutex_destroy"));
	pthread_mutex_t* expected = mutex;
	if (watched.compare_exchange_strong(expected, nullptr))
		seen = heldElsewhere(mutex) ? Seen::Held : Seen::Free;
	return next(mutex);
}

TEST(Mutex, DestructorReleasesTheLockTakenAtCreation) {
	struct Case {
		bool lockAtCreation;
		int extraLocks;  // taken and given back by the creator before the delete
	} cases[] = {{true, 0}, {true, 2}, {false, 0}};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << "lockAtCreation " << c.lockAtCreation << ", extra " << c.extraLocks);
		auto* mutex = new ostravine::Mutex(c.lockAtCreation);
		for (int i = 0; i < c.extraLocks; ++i)
			mutex->lock();
		for (int i = 0; i < c.extraLocks; ++i)
			mutex->unlock();
		EXPECT_EQ(heldElsewhere(mutex->native()), c.lockAtCreation);
		seen = Seen::Nothing;
		watched = mutex->native();
		delete mutex;
		EXPECT_EQ(seen, Seen::Free) << "the destructor destroyed the mutex while it was still locked";
	}
}
