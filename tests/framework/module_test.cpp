// Processing modules: queue admission and its warnings, popping and
// stopping, the frame loop, leaving the parent, and engine-library hooks.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Module.h"
#include "frame_util.h"
#include "fw_test_util.h"

namespace {

using fwtest::LogCapture;
using fwtest::waitFor;
using ostravine::CompositeModule;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;
using ostravine::Module;

using fwtest::newFrame;

// The clock of the queue warnings, stepped by the tests.
time_t fakeNow = 1000;
// Has the signature of ::time so that it fits Module::warnClock; the argument is ignored and time
// moves only when a test changes fakeNow.
time_t fakeClock(time_t*) { return fakeNow; }

// warnClock is shared by all modules, so the real clock has to be put back, or later tests would
// run with a time that stands still. Each test starts again at 1000, because the tests step the
// value.
class ClockedTest : public ::testing::Test {
protected:
	void SetUp() override {
		fakeNow = 1000;
		Module::warnClock = &fakeClock;
	}
	void TearDown() override { Module::warnClock = &::time; }
};

// Exposes the queue's condition so that a test can wake a waiter by hand.
class OpenModule : public Module {
public:
	using Module::Module;
	// Signals under the queue's lock but adds nothing, so a waiter wakes up and finds the queue
	// still empty.
	void wakeWithoutFrame() {
		queueCond_.lock();
		queueCond_.signal();
		queueCond_.unlock();
	}
};

using Admission = ClockedTest;

// A module refuses only when the queue is longer than its limit: 60 of 60 passes, 61 does not. The
// half-full warning begins at exactly half, 30 of 60, and is absent for limits 1 and 2. A refusal
// is logged as an error, but with limit 1 as a warning. pushFrame itself enforces no limit, which
// is how the queue gets past it here.
TEST_F(Admission, LimitsAndWarnings) {
	struct Case {
		unsigned limit;
		int queued;
		bool ready;
		const char* line;  // expected log text, or null for none
		const char* level;
	} cases[] = {
		{60, 29, true, nullptr, nullptr},
		{60, 30, true, "CRT-0035 (m): Media queue size exceeds 50% of max size (60)", "WARNING"},
		{60, 60, true, "CRT-0035", "WARNING"},
		{60, 61, false, "CRT-0034 (m): Media queue size(61) is reached limit (60). Next frame may be skipped",
		 "ERROR"},
		{1, 2, false, "CRT-0034 (m): Media queue size(2) is reached limit (1)", "WARNING"},
		{1, 1, true, nullptr, nullptr},
		{2, 1, true, nullptr, nullptr},  // no 50% warning with limit 2
		{2, 2, true, nullptr, nullptr},
		{2, 3, false, "CRT-0034", "ERROR"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", queued " << c.queued);
		// A new module for each case: the clock stands still, so an earlier warning of the same
		// module would silence the next one.
		Module module("m");
		module.maxQueueSize(c.limit);
		CPMediaFrame frame = newFrame();
		for (int i = 0; i < c.queued; ++i)
			module.pushFrame(frame);
		// Capturing starts after the pushes, so the text holds only what isReady logs.
		LogCapture log;
		EXPECT_EQ(module.isReady(frame), c.ready);
		if (c.line) {
			EXPECT_EQ(log.count(c.line), 1) << log.text();
			EXPECT_TRUE(log.has(std::string(c.level) + "[")) << log.text();
		} else {
			EXPECT_EQ(log.text(), "");
		}
	}
}

// The first refusal is logged at 1000, the one at 1002 is silent and the one at 1003 is logged
// again, so more than 2 seconds must pass. With 40 frames queued, 1005 is still quiet because of
// the refusal at 1003, and the half-full warning comes at 1006.
TEST_F(Admission, WarningsShareOneQuietInterval) {
	Module module("m");
	CPMediaFrame frame = newFrame();
	for (int i = 0; i < 61; ++i)
		module.pushFrame(frame);
	LogCapture log;
	EXPECT_FALSE(module.isReady(frame));
	fakeNow += 2;
	EXPECT_FALSE(module.isReady(frame));  // within 2 seconds: refused silently
	EXPECT_EQ(log.count("CRT-0034"), 1);
	fakeNow += 1;
	EXPECT_FALSE(module.isReady(frame));
	EXPECT_EQ(log.count("CRT-0034"), 2);

	module.clearFrameQueue();
	for (int i = 0; i < 40; ++i)
		module.pushFrame(frame);
	fakeNow += 2;  // the refusal's stamp also quiets the 50% warning
	EXPECT_TRUE(module.isReady(frame));
	EXPECT_EQ(log.count("CRT-0035"), 0);
	fakeNow += 1;
	EXPECT_TRUE(module.isReady(frame));
	EXPECT_EQ(log.count("CRT-0035"), 1);
}

// True when thread `tid` of this process sleeps in the kernel.
bool sleeping(pid_t tid) {
	std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	// The state letter follows the thread name, which stands in parentheses and may itself contain
	// spaces or parentheses, so the search runs from the end. In "12 (a) b) S" the last ')' is the
	// right one. If the thread is gone the text is empty and the answer is false.
	size_t close = all.rfind(')');
	return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

// Pops on its own thread; the test only holds no lock of the module, so a
// sleeping popper is waiting for a frame.
class Popper {
public:
	// The thread publishes its kernel id first and sets done_ last, after the result or the error
	// text is stored. Both may therefore be read once done_ is true or the thread has been joined.
	explicit Popper(Module& module)
	    : thread_([this, &module] {
		      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
		      try {
			      CPMediaFrame frame = module.popFrame();
			      got_ = frame->pts.tv_sec;
		      } catch (const std::logic_error& e) {
			      error_ = e.what();
		      }
		      done_ = true;
	      }) {}
	// Joins unless finish() already did. The thread uses the module by reference, so declare the
	// module first; it is then destroyed after the join.
	~Popper() {
		if (thread_.joinable())
			thread_.join();
	}
	// Stops polling when the pop has ended or its thread is asleep, and tells the two apart by
	// checking done_ once more. An id of 0 means the thread has not started yet.
	bool waiting() {
		return waitFor([this] { return done_ || (tid_ != 0 && sleeping(tid_)); }) && !done_;
	}
	void finish() { thread_.join(); }
	std::string error() const { return error_; }
	long got() const { return got_; }
	bool done() const { return done_; }

private:
	std::atomic<pid_t> tid_{0};
	std::atomic<bool> done_{false};
	std::string error_;
	long got_ = -1;
	// Declared last on purpose of initialization order: the thread starts in the constructor and
	// uses the members above, which must exist by then.
	std::thread thread_;
};

// The message tells the two stops apart: a pop that begins on an empty, stopped module reports the
// stop flag, while one that was already waiting reports an empty queue.
TEST(Module, PopAfterStopThrows) {
	Module module("m");
	module.stop();
	try {
		module.popFrame();
		FAIL() << "no exception";
	} catch (const std::logic_error& e) {
		EXPECT_STREQ(e.what(), "Stop flag is changed");
	}
}

TEST(Module, StopWhileWaitingEndsThePop) {
	Module module("m");
	Popper popper(module);
	// Without this check stop() could come before the pop, and the other message would appear.
	ASSERT_TRUE(popper.waiting());
	module.stop();
	popper.finish();
	EXPECT_EQ(popper.error(), "Queue is empty");
}

// Condition variables may wake without cause, so the pop has to look at the queue again and go
// back to waiting. Only the real frame, stamped 42, may end it.
TEST(Module, WakeUpWithoutAFrameKeepsWaiting) {
	OpenModule module("m");
	Popper popper(module);
	ASSERT_TRUE(popper.waiting());
	module.wakeWithoutFrame();
	ASSERT_TRUE(popper.waiting()) << "a wake-up without a frame ended the pop: " << popper.error();
	CPMediaFrame frame = newFrame(42);
	module.pushFrame(frame);
	popper.finish();
	EXPECT_EQ(popper.error(), "");
	EXPECT_EQ(popper.got(), 42);
}

TEST(Module, QueuedFramesKeepTheirOrderAndOwnShares) {
	Module module("m");
	CPMediaFrame first = newFrame(1), second = newFrame(2);
	module.pushFrame(first);
	module.pushFrame(second);
	// One share is the local handle's and one the queue's. The handle popFrame returns is a
	// temporary that dies with its statement, which brings the count back to 1.
	EXPECT_EQ(first.count(), 2);
	EXPECT_EQ(module.popFrame()->pts.tv_sec, 1);
	EXPECT_EQ(first.count(), 1);
	module.stop();  // a queued frame still comes out after a stop
	EXPECT_EQ(module.popFrame()->pts.tv_sec, 2);
}

// The module is not started; processFrame runs on the test's thread. The result is a second handle
// on the same frame, hence the count of 2, and the status is set to 1.
TEST(Module, ForwardsUnchangedWithoutALibrary) {
	Module module("m");
	CPMediaFrame frame = newFrame();
	int status = 0;
	CPMediaFrame result = module.processFrame(frame, &status);
	EXPECT_EQ(status, 1);
	EXPECT_EQ(result.get(), frame.get());
	EXPECT_EQ(frame.count(), 2);
}

TEST(Module, FramesPushedAfterStopStayQueued) {
	CPMediaFrame frame = newFrame();
	{
		Module module("m");
		module.start();
		module.stop();
		module.join();
		for (int i = 0; i < 3; ++i)
			module.pushFrame(frame);
		EXPECT_EQ(module.queueSize(), 3u);
		// The local handle and three queued shares make 4. The loop's thread has been joined, so
		// nothing takes frames out any more.
		EXPECT_EQ(frame.count(), 4);
	}
	EXPECT_EQ(frame.count(), 1) << "the destructor released the queued shares";
}

TEST(Module, PlainModuleHasNoChildren) {
	Module module("m");
	LogCapture log;
	// In the base class both calls just log a line, so the count of 2 covers one from each.
	module.addChild(&module);
	module.removeChild(&module);
	EXPECT_EQ(log.count("CRT-0022 Pure virtual function call"), 2);
}

// The "SigBlk" mask of one thread of this process, read from /proc.
unsigned long long blockedSignals(long kernelId) {
	// The mask is hexadecimal and follows the 7 characters of "SigBlk:"; bit n-1 stands for signal
	// n. A thread that cannot be read also gives 0, the same as an empty mask, so the thread must
	// be alive when this is called.
	std::ifstream status("/proc/self/task/" + std::to_string(kernelId) + "/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("SigBlk:", 0) == 0)
			return std::stoull(line.substr(7), nullptr, 16);
	return 0;
}

// A module that tells the kernel id of its thread and holds it in its loop.
class Holder : public Module {
public:
	Holder() : Module(nullptr, "holder", "") {}
	// Runs on the module's thread, so the id is that of the loop. The thread then stays here until
	// the latch opens, which keeps it alive while the test reads its mask; the latch's own time
	// limit bounds the hold.
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		kernelId = static_cast<long>(syscall(SYS_gettid));
		release.wait();
		return Module::processFrame(frame, status);
	}
	std::atomic<long> kernelId{0};
	fwtest::Latch release;
};

// SIGINT is 2 and SIGTERM 15, giving masks 0x2 and 0x4000. A new thread inherits the mask of its
// creator, so if the test's thread blocked them already, finding them blocked in the module would
// prove nothing.
TEST(Module, ThreadBlocksInterruptAndTerminate) {
	const unsigned long long interrupt = 1ull << (SIGINT - 1), terminate = 1ull << (SIGTERM - 1);
	const unsigned long long own = blockedSignals(static_cast<long>(syscall(SYS_gettid)));
	ASSERT_EQ(own & (interrupt | terminate), 0u) << "the test's own thread must not pass them on";
	Holder holder;
	holder.start();
	CPMediaFrame frame = newFrame();
	holder.pushFrame(frame);
	ASSERT_TRUE(waitFor([&] { return holder.kernelId != 0; }));
	const unsigned long long mask = blockedSignals(holder.kernelId);
	EXPECT_EQ(mask & interrupt, interrupt) << std::hex << mask;
	EXPECT_EQ(mask & terminate, terminate) << std::hex << mask;
	// Open the latch before joining, or join() would sit out its wait limit.
	holder.release.open();
	holder.stop();
	holder.join();
}

TEST(Module, NamesTheCallingThread) {
	char before[16] = {0};
	prctl(PR_GET_NAME, before, 0, 0, 0);
	Module module("m");
	module.setThreadName("a-rather-long-thread-name");
	char after[16] = {0};
	prctl(PR_GET_NAME, after, 0, 0, 0);
	// Linux keeps 15 characters of a thread name plus the NUL, so the rest is cut off. The old
	// name is put back because the same thread may run further tests.
	EXPECT_STREQ(after, "a-rather-long-t");
	prctl(PR_SET_NAME, before, 0, 0, 0);
}

// A module whose processing status turns negative at a chosen frame.
class Quitter : public Module {
public:
	// Frames are counted as they arrive, and only frame number quitAt gets a negative status; for
	// the others the caller's status is left as it was.
	Quitter(Module* parent, int quitAt) : Module(parent, "quitter", ""), quitAt_(quitAt) {}
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		if (++seen == quitAt_)
			*status = -1;
		return frame;
	}
	std::atomic<int> seen{0};

private:
	int quitAt_;
};

TEST(Module, NegativeStatusLeavesTheParentAndEnds) {
	for (bool withParent : {true, false}) {
		SCOPED_TRACE(withParent ? "with parent" : "without parent");
		CompositeModule parent("parent");
		// Both rounds enter the module in the parent's list, but only the first tells the module
		// who its parent is. Without that pointer the loop still ends, yet nothing is removed and
		// the list keeps its 1 entry.
		Quitter quitter(withParent ? &parent : nullptr, 2);
		parent.addChild(&quitter);
		LogCapture log;
		quitter.start();
		CPMediaFrame frame = newFrame();
		for (int i = 0; i < 3; ++i)
			quitter.pushFrame(frame);
		// No stop() is needed: the second frame's negative status ends the loop, and the third of
		// the three frames stays queued.
		quitter.join();  // the loop ended by itself
		EXPECT_EQ(quitter.seen, 2);
		EXPECT_EQ(parent.childrenCount(), withParent ? 0u : 1u);
		EXPECT_EQ(log.has("Removing \"quitter\" module ("), withParent) << log.text();
		EXPECT_EQ(quitter.queueSize(), 1u);
	}
}

// Engine-library hooks, one fixture library per behaviour.
struct HookLibrary {
	// This handle is not closed, so the library stays loaded and its counters can still be read
	// after the module has unloaded it. For the same reason they are reset here: a variant used by
	// two cases would otherwise start with the old counts.
	explicit HookLibrary(const std::string& variant)
	    : path(std::string(TORVANE_FIXTURE_DIR) + "/libengine_abi_hooks_" + variant + ".so") {
		handle = dlopen(path.c_str(), RTLD_NOW);
		EXPECT_NE(handle, nullptr) << dlerror();
		count = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "hooks_count"));
		reinterpret_cast<void (*)()>(dlsym(handle, "hooks_reset"))();
	}
	std::string path;
	void* handle = nullptr;
	int (*count)(const char*) = nullptr;
};

TEST(ModuleHooks, EachLibraryShape) {
	option_debug = 10;
	// Expected hook calls for three pushed frames. processedAtDestroy is compared with the
	// "context" counter and is -1 where no destroy hook exists. A failed init stops neither
	// processing nor destroy, and a missing process symbol is logged once per frame, three times
	// in all.
	struct Case {
		const char* variant;
		int init, process, destroy, processedAtDestroy;
		const char* logged;  // a text the run logs, or null
		int loggedTimes;
		bool leavesParent;
	} cases[] = {
		{"complete", 1, 3, 1, 3, nullptr, 0, false},
		{"no_init_destroy", 0, 3, 0, -1, "No symbol \"int init(void **)\" in dl ", 1, false},
		{"no_init_destroy", 0, 3, 0, -1, "No symbol \"int destroy(void **)\" in dl ", 1, false},
		{"init_fails", 1, 3, 1, 3, "CRT-0021 (engine): Failed to init ", 1, false},
		{"no_process", 1, 0, 1, 0,
		 "CRT-0023 (engine): No symbol \"CPMediaFrame process(CPMediaFrame&, void*, int*)\" in dl ", 3, false},
		{"process_negative", 1, 1, 1, 1, "Removing \"engine\" module (", 1, true},
		{"process_throws", 1, 1, 1, 1, "execute() failed: engine process failed", 1, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.variant);
		HookLibrary library(c.variant);
		ASSERT_NE(library.count, nullptr);
		CompositeModule parent("parent");
		LogCapture log;
		{
			Module engine(&parent, "engine", library.path);
			parent.addChild(&engine);
			engine.start();
			// dlopen returns the same handle for a library that is already loaded, so equal
			// handles prove it is the same one.
			EXPECT_EQ(engine.dlh(), library.handle) << "the module opened the same library";
			CPMediaFrame frame = newFrame();
			for (int i = 0; i < 3; ++i)
				engine.pushFrame(frame);
			// A popped frame is always processed to the end, so once the queue
			// is down to what the run leaves, stopping loses nothing.
			const size_t left = c.leavesParent || c.process == 1 ? 2 : 0;
			// A negative status or an exception ends the loop at the first frame, leaving 3 - 1 =
			// 2 queued. Otherwise the queue is emptied, even without a process symbol.
			EXPECT_TRUE(waitFor([&] { return engine.queueSize() == left; }));
			engine.stop();
			engine.join();
		}
		// The counters are read after the module's scope has closed, so its destroy and unload are
		// certain to have run.
		EXPECT_EQ(library.count("init"), c.init);
		EXPECT_EQ(library.count("process"), c.process);
		EXPECT_EQ(library.count("destroy"), c.destroy);
		EXPECT_EQ(library.count("context"), c.processedAtDestroy);
		if (c.logged) {
			EXPECT_EQ(log.count(c.logged), c.loggedTimes) << log.text();
		}
		EXPECT_EQ(parent.childrenCount(), c.leavesParent ? 0u : 1u);
		EXPECT_TRUE(log.has("(engine): Destroy and unload: " + library.path)) << log.text();
	}
	// A global, so the raised value would otherwise carry over into later tests.
	option_debug = 0;
}

// A library that cannot be loaded is logged but does not keep the module from starting; it then
// passes frames on unchanged, as one without a library does. The log check stops before the
// loader's own reason, whose wording is not fixed.
TEST(ModuleHooks, MissingLibraryForwardsFrames) {
	LogCapture log;
	Module engine(nullptr, "engine", "/nonexistent/libvae-none.so");
	engine.start();
	CPMediaFrame frame = newFrame();
	int status = 0;
	CPMediaFrame result = engine.processFrame(frame, &status);
	EXPECT_EQ(status, 1);
	EXPECT_EQ(result.get(), frame.get());
	engine.stop();
	engine.join();
	EXPECT_EQ(engine.dlh(), nullptr);
	EXPECT_TRUE(log.has("CRT-0020 (engine): Failed to load dynamic library /nonexistent/libvae-none.so: "))
		<< log.text();
}

}  // namespace
