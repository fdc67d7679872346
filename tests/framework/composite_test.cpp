// Composite modules: forwarding to ready children, child-list changes,
// starting and stopping the subtree, leaving the parent.
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstring>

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
using ostravine::ThreadException;

using fwtest::newFrame;

// A child that records what reached it and what its thread did.
class Recorder : public Module {
public:
	explicit Recorder(const std::string& name, Module* parent = nullptr) : Module(parent, name, "") {}
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		++processed;
		return Module::processFrame(frame, status);
	}
	void destroy() override {
		destroyed = true;
		Module::destroy();
	}
	std::atomic<int> processed{0};
	std::atomic<bool> destroyed{false};
};

// A child whose thread cannot be created: while its start runs, the default
// stack is larger than any address space, so Thread::start itself fails.
class Unstartable : public Module {
public:
	Unstartable() : Module("unstartable") {}
	void start() override {
		pthread_attr_t saved, huge;
		pthread_getattr_default_np(&saved);
		pthread_attr_init(&huge);
		pthread_attr_setstacksize(&huge, size_t(1) << 47);
		pthread_setattr_default_np(&huge);
		pthread_attr_destroy(&huge);
		struct Restore {
			pthread_attr_t* saved;
			~Restore() {
				pthread_setattr_default_np(saved);
				pthread_attr_destroy(saved);
			}
		} restore{&saved};
		Module::start();
	}
};

TEST(Composite, AdvanceOffersToReadyChildren) {
	CompositeModule composite("c");
	CPMediaFrame frame = newFrame();
	EXPECT_EQ(composite.advance(frame), 0);

	Module full("full"), open("open");
	full.maxQueueSize(1);
	full.pushFrame(frame);
	full.pushFrame(frame);  // over its limit now
	composite.addChild(&full);
	composite.addChild(&open);
	LogCapture log;
	EXPECT_EQ(composite.advance(frame), 1);
	EXPECT_EQ(full.queueSize(), 2u);
	EXPECT_EQ(open.queueSize(), 1u);
}

TEST(Composite, ChildListChanges) {
	CompositeModule composite("c");
	Module a("a"), b("b");
	composite.addChild(&a);
	composite.addChild(&b);
	composite.addChild(&a);
	EXPECT_EQ(composite.childrenCount(), 3u);
	composite.removeChild(&b);
	composite.removeChild(&b);  // absent: nothing
	EXPECT_EQ(composite.childrenCount(), 2u);
	composite.removeChild(&a);  // both entries
	EXPECT_EQ(composite.childrenCount(), 0u);
}

TEST(Composite, WalkMayRemoveTheChildJustReturned) {
	CompositeModule composite("c");
	Module a("a"), b("b"), c("c");
	for (Module* child : {&a, &b, &c})
		composite.addChild(child);
	std::vector<std::string> seen;
	{
		CompositeModule::Iterator walk(&composite);
		while (Module* child = walk.next()) {
			seen.push_back(child->name());
			composite.removeChild(child);
		}
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(composite.childrenCount(), 0u);
}

// A child in the list twice that leaves during a walk: the walk goes on
// from where it stood, without the entries that went.
TEST(Composite, WalkSurvivesAChildAddedTwiceLeaving) {
	struct Case {
		const char* list;       // children in order, by name
		char leaver;            // leaves when the walk returns it first
		const char* seen;       // what the walk returns
		const char* remaining;  // what a later walk returns
	} cases[] = {
		{"aab", 'a', "ab", "b"},
		{"aba", 'a', "ab", "b"},
		{"baa", 'a', "ba", "b"},
		{"abab", 'b', "aba", "aa"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.list);
		CompositeModule composite("c");
		Module a("a"), b("b");
		for (const char* p = c.list; *p; ++p)
			composite.addChild(*p == 'a' ? &a : &b);
		std::string seen;
		bool left = false;
		{
			CompositeModule::Iterator walk(&composite);
			while (Module* child = walk.next()) {
				seen += child->name();
				if (!left && child->name()[0] == c.leaver) {
					composite.removeChild(child);
					left = true;
				}
			}
		}
		EXPECT_EQ(seen, c.seen);
		std::string remaining;
		{
			CompositeModule::Iterator walk(&composite);
			while (Module* child = walk.next())
				remaining += child->name();
		}
		EXPECT_EQ(remaining, c.remaining);
		EXPECT_EQ(composite.childrenCount(), strlen(c.remaining));
	}
}

TEST(Composite, StartsAndStopsItsSubtree) {
	option_debug = 10;
	LogCapture log;
	CompositeModule composite("root");
	Unstartable broken;
	Recorder first("first", &composite), second("second", &composite);
	composite.addChild(&broken);
	composite.addChild(&first);
	composite.addChild(&second);
	composite.start();  // returns once every child has been started
	EXPECT_TRUE(log.has("Can not create thread: not enough system resources")) << log.text();
	EXPECT_TRUE(log.has("(root): Try to start 3 child (\"second\")")) << log.text();

	// Forwarding: the composite's result goes to both ready children.
	CPMediaFrame frame = newFrame();
	composite.pushFrame(frame);
	EXPECT_TRUE(waitFor([&] { return first.processed == 1 && second.processed == 1; }));

	composite.stop();
	composite.join();  // its destroy stopped and joined every child, the failed join included
	EXPECT_TRUE(first.destroyed);
	EXPECT_TRUE(second.destroyed);
	EXPECT_TRUE(log.has("Thread was not started")) << log.text();
	EXPECT_TRUE(log.has("(root): Sending stop signals for 1 child (\"unstartable\")")) << log.text();
	EXPECT_TRUE(log.has("(root): Sending stop signals for 3 child (\"second\")")) << log.text();
	option_debug = 0;
}

// The composite's own status: negative leaves the parent, untouched counts
// as success.
class Judge : public CompositeModule {
public:
	Judge(Module* parent, bool quit) : CompositeModule(parent, "judge", ""), quit_(quit) {}
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		EXPECT_EQ(*status, 0) << "each frame starts at status 0";
		if (quit_)
			*status = -1;
		else
			*status = 0;
		return frame;
	}

private:
	bool quit_;
};

TEST(Composite, OwnStatusDecidesForwarding) {
	for (bool quit : {false, true}) {
		SCOPED_TRACE(quit ? "negative" : "untouched");
		LogCapture log;
		CompositeModule parent("parent");
		Judge judge(&parent, quit);
		Recorder child("child", &judge);
		parent.addChild(&judge);
		judge.addChild(&child);
		judge.start();
		CPMediaFrame frame = newFrame();
		judge.pushFrame(frame);
		judge.pushFrame(frame);
		if (quit) {
			judge.join();  // ended by itself; its destroy stopped and joined the child
			EXPECT_EQ(parent.childrenCount(), 0u);
			EXPECT_TRUE(log.has("Removing \"judge\" module.")) << log.text();
			EXPECT_TRUE(log.has("NOTICE[")) << log.text();
			EXPECT_EQ(child.processed, 0);
		} else {
			EXPECT_TRUE(waitFor([&] { return child.processed == 2; }));
			judge.stop();
			judge.join();
			EXPECT_EQ(parent.childrenCount(), 1u);
		}
		EXPECT_TRUE(child.destroyed);
	}
}

// A child that takes itself out of its parent on its way out, from its own thread.
class Leaver : public Module {
public:
	explicit Leaver(Module* parent) : Module(parent, "leaver", "") {}
	void destroy() override {
		parent()->removeChild(this);
		Module::destroy();
	}
};

TEST(Composite, StoppingWhileAChildLeavesDoesNotHang) {
	std::string how = fwtest::runForked([] {
		CompositeModule composite("root");
		Leaver leaver(&composite);
		Recorder other("other", &composite);
		composite.addChild(&leaver);
		composite.addChild(&other);
		composite.start();
		composite.stop();
		composite.join();
		return composite.childrenCount() == 1 && other.destroyed ? 0 : 1;
	});
	EXPECT_EQ(how, "");
}

}  // namespace
