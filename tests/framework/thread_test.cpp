// Threads and locks: start waits for init, join and detach once, exceptions
// stay on the thread, recursive mutexes.
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Cond.h"
#include "Mutex.h"
#include "Thread.h"
#include "ThreadException.h"
#include "fw_test_util.h"

namespace {

using fwtest::Latch;
using fwtest::LogCapture;
using ostravine::Cond;
using ostravine::Mutex;
using ostravine::Thread;
using ostravine::ThreadException;

// A thread whose stages record that they ran and may wait or throw.
class Probe : public Thread {
public:
	enum Throw { None, InInit, InExecute, InDestroy, NonStd };

	explicit Probe(Throw where = None) : where_(where) {}

	void init() override {
		initEntered.open();
		if (holdInit)
			releaseInit.wait();
		if (where_ == InInit)
			throw std::runtime_error("init broke");
		initDone = true;
	}
	void execute() override {
		executed = true;
		if (holdExecute)
			releaseExecute.wait();
		if (where_ == InExecute)
			throw std::runtime_error("execute broke");
		if (where_ == NonStd)
			throw 42;
	}
	void destroy() override {
		destroyed = true;
		if (where_ == InDestroy)
			throw ThreadException("destroy broke");
	}

	bool holdInit = false;
	bool holdExecute = false;
	Latch initEntered, releaseInit, releaseExecute;
	std::atomic<bool> initDone{false}, executed{false}, destroyed{false};

private:
	Throw where_;
};

std::string textOf(const std::function<void()>& call) {
	try {
		call();
	} catch (const ThreadException& e) {
		return e.message();
	}
	return "(nothing thrown)";
}

TEST(Thread, NotStartedOperationsThrow) {
	Probe probe;
	EXPECT_EQ(textOf([&] { probe.join(); }), "Thread was not started");
	EXPECT_EQ(textOf([&] { probe.detach(); }), "Thread was not started");
}

TEST(Thread, StartReturnsAfterASlowInit) {
	Probe probe;
	probe.holdInit = true;
	std::atomic<bool> startReturned{false};
	std::atomic<bool> returnedDuringInit{false};
	std::thread helper([&] {
		ASSERT_TRUE(probe.initEntered.wait());
		returnedDuringInit = startReturned.load();
		probe.releaseInit.open();
	});
	probe.start();
	startReturned = true;
	EXPECT_TRUE(probe.initDone);
	helper.join();
	EXPECT_FALSE(returnedDuringInit);
	probe.join();
	EXPECT_TRUE(probe.executed);
	EXPECT_TRUE(probe.destroyed);
}

TEST(Thread, JoinAndStartOnlyOnce) {
	Probe probe;
	probe.start();
	EXPECT_EQ(textOf([&] { probe.start(); }), "Thread was already started");
	probe.join();
	EXPECT_EQ(textOf([&] { probe.join(); }), "Thread was already joined or detached");
	EXPECT_EQ(textOf([&] { probe.detach(); }), "Thread was already joined or detached");
}

TEST(Thread, JoinAfterDetachThrows) {
	auto* probe = new Probe;
	probe->holdExecute = true;
	probe->start();
	probe->detach();
	EXPECT_EQ(textOf([&] { probe->join(); }), "Thread was already joined or detached");
	probe->releaseExecute.open();  // the thread deletes the probe from here on
}

// Deletion of a detached object is seen through its destructor.
class SelfDeleting : public Thread {
public:
	SelfDeleting(Latch& go, Latch& deleted, std::atomic<bool>& destroyRan)
	    : go_(go), deleted_(deleted), destroyRan_(destroyRan) {}
	~SelfDeleting() override { deleted_.open(); }
	void execute() override { go_.wait(); }
	void destroy() override { destroyRan_ = true; }

private:
	Latch& go_;
	Latch& deleted_;
	std::atomic<bool>& destroyRan_;
};

TEST(Thread, DetachedThreadDeletesItsObject) {
	Latch go, deleted;
	std::atomic<bool> destroyRan{false};
	auto* thread = new SelfDeleting(go, deleted, destroyRan);
	thread->start();
	thread->detach();
	go.open();
	ASSERT_TRUE(deleted.wait());
	EXPECT_TRUE(destroyRan);
}

TEST(Thread, ExceptionsStayOnTheThread) {
	struct Case {
		Probe::Throw where;
		const char* logged;
		bool executes;
	} cases[] = {
		{Probe::InInit, "init() failed: init broke", false},
		{Probe::InExecute, "execute() failed: execute broke", true},
		{Probe::InDestroy, "destroy() failed: destroy broke", true},
		{Probe::NonStd, "execute() failed: unknown exception", true},
	};
	for (const Case& c : cases) {
		LogCapture log;
		Probe probe(c.where);
		probe.start();  // returns also when init throws
		probe.join();
		EXPECT_EQ(probe.executed.load(), c.executes) << c.logged;
		EXPECT_TRUE(probe.destroyed) << c.logged;
		EXPECT_TRUE(log.has(c.logged)) << log.text();
		EXPECT_TRUE(log.has("ERROR")) << log.text();
	}
}

bool lockedElsewhere(Mutex& mutex) {
	bool busy = false;
	std::thread other([&] {
		busy = pthread_mutex_trylock(mutex.native()) != 0;
		if (!busy)
			pthread_mutex_unlock(mutex.native());
	});
	other.join();
	return busy;
}

TEST(Mutex, RecursiveLocking) {
	Mutex mutex(false);
	EXPECT_FALSE(lockedElsewhere(mutex));
	mutex.lock();
	mutex.lock();
	EXPECT_TRUE(lockedElsewhere(mutex));
	mutex.unlock();
	EXPECT_TRUE(lockedElsewhere(mutex));
	mutex.unlock();
	EXPECT_FALSE(lockedElsewhere(mutex));
}

TEST(Mutex, LockedAtCreation) {
	auto* mutex = new Mutex(true);
	EXPECT_TRUE(lockedElsewhere(*mutex));
	mutex->lock();  // the creator holds it and may take it again
	mutex->unlock();
	EXPECT_TRUE(lockedElsewhere(*mutex));
	delete mutex;  // unlocks before destroying
}

TEST(Cond, SignalWakesAWaiter) {
	Cond cond;
	bool ready = false;
	std::thread waiter([&] {
		cond.lock();
		while (!ready)
			cond.wait();
		cond.unlock();
	});
	cond.lock();
	ready = true;
	cond.signal();
	cond.unlock();
	waiter.join();
	EXPECT_TRUE(ready);
}

}  // namespace
