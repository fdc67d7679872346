// The class interface engine libraries bind to: sizes, field offsets,
// virtual slots and exported symbols of the framework classes.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtable_slot.h"

#include "ChildList.h"
#include "CompositeModule.h"
#include "Cond.h"
#include "MediaFrame.h"
#include "Module.h"
#include "Mutex.h"
#include "SynchCompositeModule.h"
#include "SynchModule.h"
#include "Thread.h"
#include "ThreadException.h"
#include "Time_Val.h"
#include "c_ptr.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace ostravine {

// Friend of the framework classes: reads their protected and private offsets.
struct LayoutProbe {
	// Pairs the offset the compiler computes in this build with the fixed one that engine
	// libraries expect; the name only labels a failure.
	struct Field {
		const char* name;
		size_t offset;
		size_t expected;
	};

	// Deriving from Mutex lets list() name the inherited fields through MutexFields. The sole base
	// lies at offset 0 and the struct adds no data, so these offsets equal those in Mutex itself.
	struct MutexFields : Mutex {
		static std::vector<Field> list() {
			return {{"Mutex::mutex_", offsetof(MutexFields, mutex_), 8},
			        {"Mutex::lockAtCreation", offsetof(MutexFields, lockAtCreation), 16}};
		}
	};
	// Reaches cond_ through a derived struct, as MutexFields does. With cond_ at 24 and the 72
	// bytes that ClassSizes expects for Cond, 48 bytes are left from there to the end.
	struct CondFields : Cond {
		static std::vector<Field> list() { return {{"Cond::cond_", offsetof(CondFields, cond_), 24}}; }
	};

	// Joins the offsets read through the derived structs with those LayoutProbe can read directly,
	// so that FieldOffsets checks them in one loop.
	static std::vector<Field> fields() {
		std::vector<Field> all = MutexFields::list();
		for (const Field& f : CondFields::list())
			all.push_back(f);
		// The numbers interlock with the sizes in ClassSizes, so growing one class moves fields in
		// others. Thread::startCond_ at 24 plus a 72-byte Cond gives 96, where Module's own fields
		// begin; queueCond_ at 112 plus 72 gives 184, the place of maxQueueSize_. joined_ and
		// finished_ sit at 18 and 19, in the gap between started at 17 and startCond_ at 24, so
		// they shift nothing after them.
		std::vector<Field> rest = {
			{"Thread::tid_", offsetof(Thread, tid_), 8},
			{"Thread::detached", offsetof(Thread, detached), 16},
			{"Thread::started", offsetof(Thread, started), 17},
			{"Thread::joined_ (padding)", offsetof(Thread, joined_), 18},
			{"Thread::finished_ (padding)", offsetof(Thread, finished_), 19},
			{"Thread::startCond_", offsetof(Thread, startCond_), 24},
			{"Module::parent_", offsetof(Module, parent_), 96},
			{"Module::stopFlag_", offsetof(Module, stopFlag_), 104},
			{"Module::queueCond_", offsetof(Module, queueCond_), 112},
			{"Module::maxQueueSize_", offsetof(Module, maxQueueSize_), 184},
			{"Module::frameQueue_", offsetof(Module, frameQueue_), 192},
			{"Module::dlPath_", offsetof(Module, dlPath_), 216},
			{"Module::name_", offsetof(Module, name_), 248},
			{"Module::dlContext_", offsetof(Module, dlContext_), 280},
			{"Module::id_", offsetof(Module, id_), 288},
			{"Module::dlHandle_", offsetof(Module, dlHandle_), 320},
			{"Module::lastWarnTime_", offsetof(Module, lastWarnTime_), 328},
			{"CompositeModule::childLock_", offsetof(CompositeModule, childLock_), 360},
			{"MediaFrame::data", offsetof(MediaFrame, data), 0},
			{"MediaFrame::size", offsetof(MediaFrame, size), 8},
			{"MediaFrame::borrowed", offsetof(MediaFrame, borrowed), 16},
			{"MediaFrame::media_type", offsetof(MediaFrame, media_type), 20},
			{"MediaFrame::stream_num", offsetof(MediaFrame, stream_num), 24},
			{"MediaFrame::width", offsetof(MediaFrame, width), 28},
			{"MediaFrame::height", offsetof(MediaFrame, height), 30},
			{"MediaFrame::pts", offsetof(MediaFrame, pts), 32},
			{"MediaFrame::jsObjectsData", offsetof(MediaFrame, jsObjectsData), 48},
			{"MediaFrame::status", offsetof(MediaFrame, status), 56},
			{"MediaFrame::producer", offsetof(MediaFrame, producer), 64},
			{"MediaFrame::textItems", offsetof(MediaFrame, textItems), 72},
			{"MediaFrame::picture", offsetof(MediaFrame, picture), 96},
			{"MediaFrame::key_frame", offsetof(MediaFrame, key_frame), 104},
			{"MediaFrame::host_frame", offsetof(MediaFrame, host_frame), 112},
			{"c_ptr::object", offsetof(CPMediaFrame, object), 0},
			{"c_ptr::counter", offsetof(CPMediaFrame, counter), 8},
			{"c_ptr::mutex", offsetof(CPMediaFrame, mutex), 16},
		};
		all.insert(all.end(), rest.begin(), rest.end());
		return all;
	}

	// Where the private child-list base sits inside a CompositeModule.
	static size_t childListOffset(CompositeModule* composite) {
		// offsetof cannot name a base class, so the offset is the distance between the two
		// addresses. The cast to a private base compiles only with friend access. It needs a real
		// object: a null pointer stays null in the cast, and the result would be 0 whatever the
		// layout.
		return reinterpret_cast<char*>(static_cast<ChildList*>(composite)) - reinterpret_cast<char*>(composite);
	}
};

}  // namespace ostravine

namespace {

using namespace ostravine;


// An engine reads a time value as two 64-bit words: seconds, then microseconds.
TEST(AbiLayout, TimeValuesHoldSecondsFirst) {
	// Seconds and microseconds differ in both samples, so swapped words cannot pass unnoticed.
	const Time_Val stamp(1700000123, 456789);
	const Delay_Interval step(3, 250000);
	struct Case {
		const char* name;
		const void* value;
		long seconds, microseconds;
	} cases[] = {
		{"Time_Val", &stamp, 1700000123, 456789},
		{"Delay_Interval", &step, 3, 250000},
	};
	for (const Case& c : cases) {
		int64_t words[2];
		// Copies the raw bytes instead of calling accessors, since the storage itself is under
		// test. It reads 16 bytes, the size that ClassSizes expects for both types.
		memcpy(words, c.value, sizeof words);
		EXPECT_EQ(words[0], c.seconds) << c.name;
		EXPECT_EQ(words[1], c.microseconds) << c.name;
	}
}

// A derived class in an engine library places its own fields after the framework's part, and code
// that creates an object reserves the size it was compiled with, so a changed size breaks
// libraries already built. CompositeModule shows how the sizes add up: 336 for Module, 24 for the
// child list and 24 for the Mutex-sized rest make 384. The two Synch classes must match their
// bases, so they have no room for data of their own.
TEST(AbiLayout, ClassSizes) {
	struct Case {
		const char* name;
		size_t size;
		size_t expected;
	} cases[] = {
		{"Time_Val", sizeof(Time_Val), 16},
		{"Delay_Interval", sizeof(Delay_Interval), 16},
		{"Mutex", sizeof(Mutex), 24},
		{"Cond", sizeof(Cond), 72},
		{"ThreadException", sizeof(ThreadException), 32},
		{"Thread", sizeof(Thread), 96},
		{"c_ptr<MediaFrame>", sizeof(CPMediaFrame), 24},
		{"MediaFrame", sizeof(MediaFrame), 120},
		{"MediaFrame::MEDIA_TYPE", sizeof(MediaFrame::MEDIA_TYPE), 4},
		{"MediaFrame::STREAM_NUM", sizeof(MediaFrame::STREAM_NUM), 4},
		{"Module", sizeof(Module), 336},
		{"ChildList", sizeof(ChildList), 24},
		{"CompositeModule", sizeof(CompositeModule), 384},
		{"CompositeModule::Iterator", sizeof(CompositeModule::Iterator), 16},
		{"SynchModule", sizeof(SynchModule), 336},
		{"SynchCompositeModule", sizeof(SynchCompositeModule), 384},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.size, c.expected) << c.name;
}

TEST(AbiLayout, FieldOffsets) {
	for (const LayoutProbe::Field& f : LayoutProbe::fields())
		EXPECT_EQ(f.offset, f.expected) << f.name;
	// The child list has to start right where the 336 bytes of Module end; its own 24 bytes then
	// lead to childLock_ at 360.
	CompositeModule composite("layout");
	EXPECT_EQ(LayoutProbe::childListOffset(&composite), 336u) << "CompositeModule child list";
}

// A compiled virtual call picks its target by slot number, so a virtual function inserted or moved
// in a base class would make an existing engine library call the wrong one. Numbering here starts
// at 2, as the Itanium C++ ABI gives a virtual destructor two entries. Overrides keep the slot of
// the function they replace: CompositeModule::init stays at 6 like Thread::init. A new function
// goes behind the inherited ones, as advance does at 16 after setThreadName at 15.
TEST(AbiLayout, VirtualSlots) {
	struct Case {
		const char* name;
		long slot;
		long expected;
	} cases[] = {
		{"Thread::start", slotOf(&Thread::start), 2},
		{"Thread::join", slotOf(&Thread::join), 3},
		{"Thread::detach", slotOf(&Thread::detach), 4},
		{"Thread::execute", slotOf(&Thread::execute), 5},
		{"Thread::init", slotOf(&Thread::init), 6},
		{"Thread::destroy", slotOf(&Thread::destroy), 7},
		{"Module::stop", slotOf(&Module::stop), 8},
		{"Module::pushFrame", slotOf(&Module::pushFrame), 9},
		{"Module::isReady", slotOf(&Module::isReady), 10},
		{"Module::addChild", slotOf(&Module::addChild), 11},
		{"Module::removeChild", slotOf(&Module::removeChild), 12},
		{"Module::setRestart", slotOf(&Module::setRestart), 13},
		{"Module::processFrame", slotOf(&Module::processFrame), 14},
		{"Module::setThreadName", slotOf(&Module::setThreadName), 15},
		{"CompositeModule::advance", slotOf(&CompositeModule::advance), 16},
		{"CompositeModule::init", slotOf(&CompositeModule::init), 6},
		{"CompositeModule::addChild", slotOf(&CompositeModule::addChild), 11},
		{"SynchModule::start", slotOf(&SynchModule::start), 2},
		{"SynchModule::pushFrame", slotOf(&SynchModule::pushFrame), 9},
		{"SynchModule::setThreadName", slotOf(&SynchModule::setThreadName), 15},
		{"SynchCompositeModule::stop", slotOf(&SynchCompositeModule::stop), 8},
		{"SynchCompositeModule::advance", slotOf(&SynchCompositeModule::advance), 16},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.slot, c.expected) << c.name;
}

// The vtables, typeinfo and out-of-line members come from torvane, so that
// engine libraries bind to them instead of carrying copies.
TEST(AbiLayout, ExportedFromTorvane) {
	// RTLD_NOLOAD gives a handle only if the library is already in the process, so the test looks
	// at the copy its loader opened and never brings in another.
	void* torvane = dlopen(TORVANE_SO, RTLD_NOW | RTLD_NOLOAD);
	// Must stop the test here: glibc treats a null handle in dlsym as RTLD_DEFAULT, which would
	// search the global scope instead of torvane.
	ASSERT_NE(torvane, nullptr);
	// dlsym knows only mangled names, so a changed namespace, class name or parameter list makes
	// an entry fail even if the source still compiles.
	const char* exported[] = {
		"_ZTVN9ostravine6ThreadE",                // vtable for Thread
		"_ZTVN9ostravine6ModuleE",                // vtable for Module
		"_ZTVN9ostravine15CompositeModuleE",      // vtable for CompositeModule
		"_ZTVN9ostravine11SynchModuleE",          // vtable for SynchModule
		"_ZTVN9ostravine20SynchCompositeModuleE", // vtable for SynchCompositeModule
		"_ZTIN9ostravine6ModuleE",                // typeinfo for Module
		"_ZTIN9ostravine15ThreadExceptionE",      // typeinfo for ThreadException
		"_ZTIN9ostravine5MutexE",                 // typeinfo for Mutex
		"_ZTIN9ostravine4CondE",                  // typeinfo for Cond
		"_ZN9ostravine6Module8dl_mutexE",         // Module::dl_mutex
		"_ZN9ostravine6Thread10entryPointEPv",    // Thread::entryPoint
		"_ZN9ostravine10MediaFrame5cloneEb",      // MediaFrame::clone
		"_ZN9ostravineplERKNS_8Time_ValERKNS_14Delay_IntervalE",  // operator+
	};
	for (const char* symbol : exported)
		EXPECT_NE(dlsym(torvane, symbol), nullptr) << symbol;
	// Gives back only the reference taken by the dlopen above; the loader's own handle keeps
	// torvane mapped.
	dlclose(torvane);
}

}  // namespace
