// Threads and locks: start waits for init, join and detach once, exceptions
// stay on the thread, recursive mutexes.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

	// The order matters to the tests: initEntered opens before any waiting, so a test can tell
	// that init has begun, and initDone is set last, so an init that throws leaves it false.
	void init() override {
		initEntered.open();
		if (holdInit)
			releaseInit.wait();
		if (where_ == InInit)
			throw std::runtime_error("init broke");
		initDone = true;
	}
	void execute() override {
		// Set before the wait and the throws, so an execute that fails still counts as having run.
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

	// The two hold flags are plain bools that the new thread reads, so set them before start();
	// thread creation then makes the values visible to it.
	bool holdInit = false;
	bool holdExecute = false;
	Latch initEntered, releaseInit, releaseExecute;
	std::atomic<bool> initDone{false}, executed{false}, destroyed{false};

private:
	Throw where_;
};

// Turns a refused call into its message, so that a test can compare texts. An exception of another
// type is not caught here and fails the test that made the call.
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
	// The helper looks at startReturned while init is still held back, and lets init go on
	// afterwards. A start() that did not wait for init could have come back by then, and the look
	// would catch it.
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
	// Holding execute keeps the thread, and with it the probe, alive until join() has been tried.
	// Without it the detached thread could end and delete the probe before that call.
	probe->holdExecute = true;
	probe->start();
	probe->detach();
	EXPECT_EQ(textOf([&] { probe->join(); }), "Thread was already joined or detached");
	probe->releaseExecute.open();  // the thread deletes the probe from here on
}

// Deletion of a detached object is seen through its destructor.
class SelfDeleting : public Thread {
public:
	// The results go to objects owned by the test, because this object is gone by the time they
	// are read.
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
	// destroy() runs before the object is deleted, so once the destructor has opened the latch
	// this flag has its final value.
	EXPECT_TRUE(destroyRan);
}

// Counts its deletions and tells its kernel thread id, so that a test can
// see the thread gone from /proc before it acts.
class CountedThread : public Thread {
public:
	CountedThread(Latch& go, std::atomic<int>& deletions) : go_(go), deletions_(deletions) {}
	~CountedThread() override { deletions_.fetch_add(1); }
	void execute() override {
		// Stored before the wait, so the test can learn the id while the thread is held. Zero
		// means not known yet, as no thread has that id.
		kernelId = static_cast<long>(gettid());
		go_.wait();
	}
	std::atomic<long> kernelId{0};

private:
	Latch& go_;
	std::atomic<int>& deletions_;
};

// The kernel keeps a directory under /proc/self/task for each live thread of the process, so a
// failing stat means that the thread has ended.
bool threadGone(long kernelId) {
	struct stat st;
	return stat(("/proc/self/task/" + std::to_string(kernelId)).c_str(), &st) != 0;
}

// Whichever of the two comes second, detach() or the end of the thread, has to delete the object.
// Both orders are forced through the latch, and the deletion count must go from 0 to 1 in each.
TEST(Thread, DetachedObjectIsDeletedOnceWhicheverEndsFirst) {
	for (bool threadEndsFirst : {false, true}) {
		SCOPED_TRACE(threadEndsFirst ? "thread ends before detach" : "detach before the thread ends");
		Latch go;
		std::atomic<int> deletions{0};
		auto* thread = new CountedThread(go, deletions);
		thread->start();
		ASSERT_TRUE(fwtest::waitFor([&] { return thread->kernelId != 0; }));
		// Copied out while the object is sure to exist; after detach() the object may be deleted
		// at any moment, and threadGone still needs the id.
		const long kernelId = thread->kernelId;
		if (threadEndsFirst) {
			go.open();
			ASSERT_TRUE(fwtest::waitFor([&] { return threadGone(kernelId); }));
			EXPECT_EQ(deletions, 0) << "a thread that is not detached leaves its object to the owner";
			thread->detach();  // deletes the object: nobody else is left to
			// No waiting is needed: the thread has already gone, so the deletion happens inside
			// detach() in this thread.
			EXPECT_EQ(deletions, 1);
		} else {
			thread->detach();
			go.open();
			EXPECT_TRUE(fwtest::waitFor([&] { return deletions == 1; }));
			EXPECT_TRUE(fwtest::waitFor([&] { return threadGone(kernelId); }));
			// Looked at again after the thread has gone, so that a second deletion on its way out
			// would show as 2.
			EXPECT_EQ(deletions, 1);
		}
	}
}

// Every thread creation fails while this lives: the default stack is made
// larger than any address space (process-wide, so only in forked cases).
struct NoThreadsCanStart {
	NoThreadsCanStart() {
		pthread_getattr_default_np(&saved);
		pthread_attr_t huge;
		pthread_attr_init(&huge);
		// 1 << 47 bytes is 128 TiB. The mapping for such a stack cannot be made, so creating a
		// thread with the default attributes fails.
		pthread_attr_setstacksize(&huge, size_t(1) << 47);
		pthread_setattr_default_np(&huge);
		pthread_attr_destroy(&huge);
	}
	~NoThreadsCanStart() {
		pthread_setattr_default_np(&saved);
		pthread_attr_destroy(&saved);
	}
	pthread_attr_t saved;
};

TEST(Thread, StartThatCannotCreateTheThreadThrows) {
	const std::string how = fwtest::runForked([] {
		Probe probe;
		std::string text;
		{
			NoThreadsCanStart failing;
			// The text is kept outside the block, because the block must close and put the old
			// default stack size back before the second start() below can work.
			text = textOf([&] { probe.start(); });
		}
		if (text != "Can not create thread: not enough system resources to create a process for the new thread") {
			fprintf(stderr, "start threw: %s\n", text.c_str());
			return 1;
		}
		// Nothing was started: the object may be started again later.
		probe.start();
		probe.join();
		// The child's result tells the failures apart: 1 for a wrong message, 2 for a second start
		// that did not lead to execute.
		return probe.executed ? 0 : 2;
	});
	EXPECT_EQ(how, "");
}

// An init that throws skips execute, but destroy runs in all four cases. The 42 that is no
// std::exception is caught as well and logged without a text of its own.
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
		// The log and the flags are written by the other thread, so they are read after the join.
		probe.join();
		EXPECT_EQ(probe.executed.load(), c.executes) << c.logged;
		EXPECT_TRUE(probe.destroyed) << c.logged;
		EXPECT_TRUE(log.has(c.logged)) << log.text();
		EXPECT_TRUE(log.has("ERROR")) << log.text();
	}
}

// The try has to come from another thread: the mutex is recursive, so a trylock by its owner would
// succeed and tell nothing.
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

// The lock depth goes 1, 2, 1, 0. After the first unlock the mutex must still be held, and it is
// free for others after the second.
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
	delete mutex;  // that the destructor unlocks is seen in framework_mutex_destroy_test
}

TEST(Cond, SignalWakesAWaiter) {
	Cond cond;
	bool ready = false;
	std::atomic<bool> waiting{false}, woke{false};
	std::thread waiter([&] {
		cond.lock();
		waiting = true;
		// ready is a plain bool guarded by the condition's own lock. The loop is needed because a
		// wait may end without a signal.
		while (!ready)
			cond.wait();
		cond.unlock();
		woke = true;
	});
	ASSERT_TRUE(fwtest::waitFor([&] { return waiting.load(); }));
	// The waiter holds the lock until its wait releases it.
	cond.lock();
	// waiting was set with the lock held, so getting the lock here means that the waiter has
	// released it inside wait(). The signal below therefore cannot come before the wait and be
	// lost.
	EXPECT_FALSE(woke) << "the waiter went on without a signal";
	ready = true;
	cond.signal();
	cond.unlock();
	EXPECT_TRUE(fwtest::waitFor([&] { return woke.load(); })) << "the signal did not wake the waiter";
	waiter.join();
}

}  // namespace
