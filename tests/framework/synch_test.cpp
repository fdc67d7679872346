// Thread-less modules: processing in the pushing thread, start and stop in
// the caller's thread, leaving the parent.
#include <dlfcn.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Module.h"
#include "SynchCompositeModule.h"
#include "SynchModule.h"
#include "frame_util.h"
#include "fw_test_util.h"

namespace {

using fwtest::LogCapture;
using ostravine::CompositeModule;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;
using ostravine::Module;
using ostravine::SynchCompositeModule;
using ostravine::SynchModule;

using fwtest::newFrame;

TEST(Synch, AlwaysReadyAndNeverQueues) {
	SynchModule plain("plain");
	SynchCompositeModule composite("composite");
	CPMediaFrame frame = newFrame();
	for (int i = 0; i < 3; ++i) {
		plain.pushFrame(frame);
		composite.pushFrame(frame);
	}
	// A limit of zero goes in before isReady is asked, so a plain module that compared its queue
	// with the limit would answer false here.
	plain.maxQueueSize(0);
	EXPECT_TRUE(plain.isReady(frame));
	EXPECT_TRUE(composite.isReady(frame));
	EXPECT_EQ(plain.queueSize(), 0u);
	EXPECT_EQ(composite.queueSize(), 0u);
	// Six pushes have been made by now, three to each module. A count of 1 means that the local
	// handle is the sole owner, so neither module kept the frame or a result that refers to it.
	EXPECT_EQ(frame.count(), 1) << "the results were dropped";
	plain.join();  // neither throws, unlike Thread's
	plain.detach();
	composite.join();
	composite.detach();
}

// Neither child is started, so no thread takes frames off their queues. A size of 1 right after
// pushFrame therefore shows that the composite handed the frame on before the push returned.
TEST(Synch, CompositeAdvancesInThePushingThread) {
	SynchCompositeModule composite("composite");
	Module a("a"), b("b");
	composite.addChild(&a);
	composite.addChild(&b);
	CPMediaFrame frame = newFrame();
	composite.pushFrame(frame);
	EXPECT_EQ(a.queueSize(), 1u);
	EXPECT_EQ(b.queueSize(), 1u);
}

template <class Base>
class Quitting : public Base {
public:
	// Both bases take the same three arguments (parent, name, library path), which lets one
	// template serve the plain and the composite variant.
	explicit Quitting(Module* parent) : Base(parent, "quitting", "") {}
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		*status = -1;
		// The frame is handed back unchanged, so the negative status alone is what makes the
		// module leave its parent.
		return frame;
	}
};

TEST(Synch, NegativeStatusLeavesTheParent) {
	struct Case {
		bool composite;
		bool withParent;
		bool notice;
	} cases[] = {
		{false, true, true},
		{false, false, false},  // the plain variant is silent without a parent
		{true, true, true},
		{true, false, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << (c.composite ? "composite" : "plain")
		                                << (c.withParent ? " with parent" : " without parent"));
		CompositeModule parent("parent");
		Module* parentOrNull = c.withParent ? &parent : nullptr;
		Quitting<SynchModule> plain(parentOrNull);
		Quitting<SynchCompositeModule> composite(parentOrNull);
		Module* module = c.composite ? static_cast<Module*>(&composite) : &plain;
		// The module is added in the cases without a parent too. There the parent lists a child
		// that holds no pointer back, so the child cannot take itself out and the count stays 1;
		// with the pointer it drops to 0.
		parent.addChild(module);
		LogCapture log;
		CPMediaFrame frame = newFrame();
		module->pushFrame(frame);
		EXPECT_EQ(parent.childrenCount(), c.withParent ? 0u : 1u);
		EXPECT_EQ(log.has("Removing \"quitting\" module."), c.notice) << log.text();
	}
}

// Records which init ran.
template <class Base>
class InitSpy : public Base {
public:
	explicit InitSpy(const std::string& dlPath = "") : Base(nullptr, "spy", dlPath) {}
	void init() override {
		overrideRan = true;
		Base::init();
	}
	bool overrideRan = false;
};

// A threaded child that counts the frames its own thread processed.
class Counting : public Module {
public:
	Counting() : Module(nullptr, "child", "") {}
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		++processed;
		return Module::processFrame(frame, status);
	}
	// The flag is raised on the child's own thread. A stop() that returned without waiting for
	// that thread could leave it false when the test looks.
	void destroy() override {
		ended = true;
		Module::destroy();
	}
	std::atomic<int> processed{0};
	std::atomic<bool> ended{false};
};

TEST(Synch, StartRunsInitInTheCaller) {
	InitSpy<SynchModule> plain;
	InitSpy<SynchCompositeModule> composite;
	Counting child;
	composite.addChild(&child);
	plain.start();
	composite.start();
	EXPECT_TRUE(plain.overrideRan) << "through the virtual slot";
	EXPECT_FALSE(composite.overrideRan) << "CompositeModule::init called directly";
	// The threaded child got its thread: a frame pushed to the composite is
	// processed there.
	CPMediaFrame frame = newFrame();
	composite.pushFrame(frame);
	// The child works on its own thread, so the count may still be 0 when pushFrame returns; hence
	// the wait instead of a direct check.
	EXPECT_TRUE(fwtest::waitFor([&] { return child.processed == 1; }));
	composite.stop();  // stops and joins the threaded child
	EXPECT_TRUE(child.ended) << "the child's thread did not run its destroy before the join";
	plain.stop();
}

TEST(Synch, HooksRunInTheCallersThread) {
	const std::string path = std::string(TORVANE_FIXTURE_DIR) + "/libengine_abi_hooks_complete.so";
	void* library = dlopen(path.c_str(), RTLD_NOW);
	ASSERT_NE(library, nullptr) << dlerror();
	auto count = reinterpret_cast<int (*)(const char*)>(dlsym(library, "hooks_count"));
	// The counters live in the library and outlast a single module, so they are cleared before the
	// engine starts. dlopen hands out the copy already loaded for the same file, which is how the
	// test reads the counts that the engine's hooks raise.
	reinterpret_cast<void (*)()>(dlsym(library, "hooks_reset"))();
	SynchModule engine(nullptr, "engine", path);
	engine.start();
	EXPECT_EQ(count("init"), 1);
	CPMediaFrame frame = newFrame();
	engine.pushFrame(frame);
	engine.pushFrame(frame);
	EXPECT_EQ(count("process"), 2);
	EXPECT_EQ(frame->status, 1) << "the hook marked the frame";
	engine.stop();
	EXPECT_EQ(count("destroy"), 1);
	EXPECT_EQ(count("context"), 2);
}

template <class Base>
class Throwing : public Base {
public:
	Throwing() : Base(nullptr, "throwing", "") {}
	CPMediaFrame processFrame(CPMediaFrame&, int*) override { throw std::logic_error("stop here"); }
};

// The two variants differ here: a plain module lets the exception travel up to whoever pushed the
// frame, while a composite keeps it from the pusher.
TEST(Synch, ExceptionsFromProcessing) {
	Throwing<SynchModule> plain;
	Throwing<SynchCompositeModule> composite;
	CPMediaFrame frame = newFrame();
	EXPECT_THROW(plain.pushFrame(frame), std::logic_error);
	EXPECT_NO_THROW(composite.pushFrame(frame));
}

// execute() is called directly and must come back at once, since these modules have no loop of
// their own to run.
TEST(Synch, ExecuteOnlyLogs) {
	LogCapture log;
	SynchModule plain("plain");
	SynchCompositeModule composite("composite");
	plain.execute();
	composite.execute();
	EXPECT_TRUE(log.has("SynchModule::execute() unimplemented")) << log.text();
	EXPECT_TRUE(log.has("SynchCompositeModule::execute() unimplemented")) << log.text();
}

}  // namespace
