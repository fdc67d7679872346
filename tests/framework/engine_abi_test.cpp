// Engine libraries bind to torvane's classes: virtual calls both ways,
// exceptions and frame handles across the boundary.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Module.h"
#include "ThreadException.h"
#include "fw_test_util.h"

namespace {

using fwtest::LogCapture;
using fwtest::waitFor;
using ostravine::CompositeModule;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;
using ostravine::Module;
using ostravine::ThreadException;

class EngineLibrary : public ::testing::Test {
protected:
	void SetUp() override {
		handle_ = dlopen((std::string(TORVANE_FIXTURE_DIR) + "/libengine_abi.so").c_str(), RTLD_NOW);
		ASSERT_NE(handle_, nullptr) << dlerror();
	}
	template <class F>
	F entry(const char* name) {
		void* symbol = dlsym(handle_, name);
		EXPECT_NE(symbol, nullptr) << name;
		return reinterpret_cast<F>(symbol);
	}
	void* handle_ = nullptr;
};

CPMediaFrame sized(uint64_t size) {
	CPMediaFrame frame(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL));
	frame->size = size;
	return frame;
}

TEST_F(EngineLibrary, BindsToTorvanesClasses) {
	// The engine carries no copies of the framework's vtables or typeinfo.
	void* torvane = dlopen(TORVANE_SO, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(torvane, nullptr);
	auto typeinfo = entry<const void* (*)(int)>("abi_engine_typeinfo");
	EXPECT_EQ(typeinfo(0), dlsym(torvane, "_ZTIN9ostravine6ModuleE"));
	EXPECT_EQ(typeinfo(1), dlsym(torvane, "_ZTIN9ostravine15ThreadExceptionE"));
	Module* made = entry<Module* (*)()>("abi_engine_new_plain")();
	const char* vtable = static_cast<const char*>(dlsym(torvane, "_ZTVN9ostravine6ModuleE"));
	EXPECT_EQ(*reinterpret_cast<const char* const*>(made), vtable + 2 * sizeof(void*))
		<< "an engine-made module uses torvane's vtable";
	delete made;
	dlclose(torvane);

	CompositeModule composite("torvane-side");
	EXPECT_TRUE(entry<bool (*)(Module*)>("abi_engine_is_composite")(&composite));
	EXPECT_STREQ(entry<const char* (*)(Module*)>("abi_engine_type_name")(&composite),
	             typeid(CompositeModule).name());
}

TEST_F(EngineLibrary, VirtualCallsBothWays) {
	auto create = entry<Module* (*)(Module*)>("abi_engine_create");
	auto processed = entry<int (*)(Module*)>("abi_engine_processed");
	auto readyAsked = entry<int (*)(Module*)>("abi_engine_ready_asked");
	auto kept = entry<CPMediaFrame* (*)(Module*)>("abi_engine_kept");
	auto offer = entry<int (*)(CompositeModule*, long)>("abi_engine_offer");

	CompositeModule parent("parent");
	Module* engine = create(&parent);
	parent.addChild(engine);
	engine->start();  // torvane's Thread::start and Module::execute run the engine's processFrame

	// torvane -> engine: the composite asks the engine's isReady, which asks torvane's.
	CPMediaFrame frame = sized(0);
	EXPECT_EQ(parent.advance(frame), 1);
	EXPECT_EQ(readyAsked(engine), 1);
	ASSERT_TRUE(waitFor([&] { return processed(engine) == 1; }));
	EXPECT_EQ(frame->status, MediaFrame::STATUS_PROCESSED);
	EXPECT_EQ(kept(engine)->get(), frame.get()) << "the engine holds the same frame";
	EXPECT_EQ(frame.count(), 2);

	// engine -> torvane: a frame the engine made travels through torvane's advance.
	EXPECT_EQ(offer(&parent, 77), 1);
	ASSERT_TRUE(waitFor([&] { return processed(engine) == 2; }));
	EXPECT_EQ((*kept(engine))->pts.tv_sec, 77);
	EXPECT_EQ(frame.count(), 1) << "the engine gave up its share of the first frame";

	engine->stop();
	engine->join();
	delete engine;  // through the virtual destructor, torvane's and the engine's parts
}

TEST_F(EngineLibrary, ExceptionsCrossTheBoundary) {
	auto create = entry<Module* (*)(Module*)>("abi_engine_create");
	auto joinUnstarted = entry<const char* (*)(Module*)>("abi_engine_join_unstarted");
	auto throwFromEngine = entry<void (*)(int)>("abi_engine_throw");

	Module plain("plain");
	EXPECT_STREQ(joinUnstarted(&plain), "Thread was not started") << "torvane threw, the engine caught";
	try {
		throwFromEngine(0);
		FAIL() << "nothing thrown";
	} catch (const ThreadException& e) {
		EXPECT_EQ(e.message(), "thrown by the engine");
	}
	EXPECT_THROW(throwFromEngine(1), std::logic_error);

	struct Case {
		uint64_t size;
		const char* logged;  // null: the loop ends without a line
	} cases[] = {
		{2, nullptr},  // std::logic_error ends torvane's frame loop quietly
		{1, "execute() failed: engine gave up"},  // anything else is caught by the thread
	};
	for (const Case& c : cases) {
		LogCapture log;
		Module* engine = create(nullptr);
		engine->start();
		CPMediaFrame frame = sized(c.size);
		engine->pushFrame(frame);
		engine->join();  // the loop ended by itself
		if (c.logged) {
			EXPECT_TRUE(log.has(c.logged)) << log.text();
		} else {
			EXPECT_FALSE(log.has("ERROR")) << log.text();
		}
		delete engine;
	}
}

}  // namespace
