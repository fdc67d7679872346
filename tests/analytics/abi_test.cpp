// The analyzer base as engine libraries bind to it: size, field offsets and virtual slots of
// Analyzer and of the statistics record it holds, the exported texts and symbols.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "framework/vtable_slot.h"

#include "Analyzer.h"
#include "analyzer_test_util.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using namespace ostravine;

// Checks the binary interface from two sides: layout numbers the compiler computes for this build
// are compared with literals, and the loaded torvane library is asked for its symbols by mangled
// name. The layout tests walk tables and go on after a mismatch, so one run shows how far a shift
// reaches. The library tests take a handle to the copy already in the process and give it back
// with dlclose, so they fail if torvane is not loaded beforehand. Constructing the settings object
// prepares directories and environment before a test builds an analyzer.
anatest::ProcessSettings settings;

// One row of an offset table: `offset` is what this build's compiler yields, `expected` the
// literal an engine library relies on. The failure message puts the owning type before `name`, so
// the same row type serves Analyzer and the statistics record.
struct Field {
	const char* name;
	size_t offset;
	size_t expected;
};


// Total sizes catch what offsets miss: a member added at the end moves no listed field but makes
// the object grow. fpsHistory_ starts at 1232, so 80 bytes remain up to the 1312 of Analyzer.
TEST(AnalyzerAbi, Sizes) {
	EXPECT_EQ(sizeof(Analyzer), 1312u);
	EXPECT_EQ(sizeof(quex_1vae_stats), 104u);
	EXPECT_EQ(sizeof(quex_device_state), 4u);
	EXPECT_EQ(sizeof(RangeElem), 12u);
	EXPECT_EQ(sizeof(TmpFileLogger), 40u);
}

// The numbers in the tables depend on one another. stats_ at 1024 plus the record's 104 bytes
// gives curStats_ at 1128, and 104 more gives fpsHistory_ at 1232, so growing the record moves the
// fields behind it in Analyzer too.
TEST(AnalyzerAbi, FieldOffsets) {
	// Analyzer has virtual functions and so is not a standard-layout type, for which offsetof is
	// only conditionally supported. That is why the warning is switched off at the top.
	const Field fields[] = {
	    {"msgFmt_", offsetof(Analyzer, msgFmt_), 384},
	    {"cfg_", offsetof(Analyzer, cfg_), 608},
	    {"objId_", offsetof(Analyzer, objId_), 616},
	    {"engineId_", offsetof(Analyzer, engineId_), 648},
	    {"config_", offsetof(Analyzer, config_), 680},
	    {"discovery_", offsetof(Analyzer, discovery_), 688},
	    {"nextExpected", offsetof(Analyzer, nextExpected), 696},
	    {"pushTime_", offsetof(Analyzer, pushTime_), 712},
	    {"curLatency", offsetof(Analyzer, curLatency), 728},
	    {"fullLatency", offsetof(Analyzer, fullLatency), 744},
	    {"latencyCount_", offsetof(Analyzer, latencyCount_), 760},
	    {"latencySumUs_", offsetof(Analyzer, latencySumUs_), 764},
	    {"minFps_", offsetof(Analyzer, minFps_), 768},
	    {"maxFps_", offsetof(Analyzer, maxFps_), 772},
	    {"processingMode_", offsetof(Analyzer, processingMode_), 776},
	    {"keyFramesOnly_", offsetof(Analyzer, keyFramesOnly_), 780},
	    {"maxWidth_", offsetof(Analyzer, maxWidth_), 784},
	    {"pixelFormat_", offsetof(Analyzer, pixelFormat_), 788},
	    {"yv12_", offsetof(Analyzer, yv12_), 792},
	    {"inputKind_", offsetof(Analyzer, inputKind_), 796},
	    {"initPending_", offsetof(Analyzer, initPending_), 800},
	    {"dbTried_", offsetof(Analyzer, dbTried_), 801},
	    {"eventPolicyAlert_", offsetof(Analyzer, eventPolicyAlert_), 804},
	    {"streamNum_", offsetof(Analyzer, streamNum_), 808},
	    {"dbRecord_", offsetof(Analyzer, dbRecord_), 816},
	    {"db_", offsetof(Analyzer, db_), 824},
	    {"dbEnv_", offsetof(Analyzer, dbEnv_), 832},
	    {"dbKey_", offsetof(Analyzer, dbKey_), 840},
	    {"dbData_", offsetof(Analyzer, dbData_), 880},
	    {"tmpLog_", offsetof(Analyzer, tmpLog_), 920},
	    {"schemaVer_", offsetof(Analyzer, schemaVer_), 928},
	    {"curFps", offsetof(Analyzer, curFps), 960},
	    {"fpsWindowFrames_", offsetof(Analyzer, fpsWindowFrames_), 964},
	    {"statsLock_", offsetof(Analyzer, statsLock_), 968},
	    {"onTime_", offsetof(Analyzer, onTime_), 992},
	    {"lastFpsTime_", offsetof(Analyzer, lastFpsTime_), 1000},
	    {"periodStart_", offsetof(Analyzer, periodStart_), 1008},
	    {"lastCheck_", offsetof(Analyzer, lastCheck_), 1016},
	    {"stats_", offsetof(Analyzer, stats_), 1024},
	    {"curStats_", offsetof(Analyzer, curStats_), 1128},
	    {"fpsHistory_", offsetof(Analyzer, fpsHistory_), 1232},
	};
	// Rows stand in ascending order and EXPECT does not stop the loop, so after an inserted member
	// the first failure reported marks where the shift begins.
	for (const Field& f : fields)
		EXPECT_EQ(f.offset, f.expected) << "Analyzer::" << f.name;
	const Field stats[] = {
	    {"name", offsetof(quex_1vae_stats, name), 0},
	    {"reason", offsetof(quex_1vae_stats, reason), 8},
	    {"state", offsetof(quex_1vae_stats, state), 16},
	    {"restarts", offsetof(quex_1vae_stats, restarts), 20},
	    {"uptime", offsetof(quex_1vae_stats, uptime), 24},
	    {"frames_req", offsetof(quex_1vae_stats, frames_req), 32},
	    {"frames_analyzed", offsetof(quex_1vae_stats, frames_analyzed), 40},
	    {"fps_avg", offsetof(quex_1vae_stats, fps_avg), 48},
	    {"fps_min", offsetof(quex_1vae_stats, fps_min), 60},
	    {"fps_max", offsetof(quex_1vae_stats, fps_max), 72},
	    {"avg_latency_us", offsetof(quex_1vae_stats, avg_latency_us), 88},
	    {"metadata_bytes", offsetof(quex_1vae_stats, metadata_bytes), 96},
	    {"events", offsetof(quex_1vae_stats, events), 100},
	};
	for (const Field& f : stats)
		EXPECT_EQ(f.offset, f.expected) << "quex_1vae_stats::" << f.name;
	EXPECT_EQ(offsetof(TmpFileLogger, opened), 0u);
	EXPECT_EQ(offsetof(TmpFileLogger, path), 8u);
	EXPECT_EQ(offsetof(RangeElem, min), 0u);
	EXPECT_EQ(offsetof(RangeElem, max), 4u);
	EXPECT_EQ(offsetof(RangeElem, avg), 8u);
}

// Calls to virtual functions compiled elsewhere go by index into the vtable, so inserting or
// reordering a virtual function makes them reach the wrong function with no link error. Slots 0,
// 1, 3, 4, 6 and 12 have no row, and this table tells nothing about them.
TEST(AnalyzerAbi, VirtualSlots) {
	struct Case {
		const char* name;
		long slot;
		long expected;
	} cases[] = {
	    {"start", slotOf(&Analyzer::start), 2},
	    {"execute", slotOf(&Analyzer::execute), 5},
	    {"destroy", slotOf(&Analyzer::destroy), 7},
	    {"stop", slotOf(&Analyzer::stop), 8},
	    {"pushFrame", slotOf(&Analyzer::pushFrame), 9},
	    {"isReady", slotOf(&Analyzer::isReady), 10},
	    {"addChild", slotOf(&Analyzer::addChild), 11},
	    {"setRestart", slotOf(&Analyzer::setRestart), 13},
	    {"processFrame", slotOf(&Analyzer::processFrame), 14},
	    {"setThreadName", slotOf(&Analyzer::setThreadName), 15},
	    {"advance", slotOf(&Analyzer::advance), 16},
	    {"resetConfig", slotOf(&Analyzer::resetConfig), 17},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.slot, c.expected) << "Analyzer::" << c.name;
}

// A mangled name holds namespace, class and parameter types, so changing a parameter removes the
// old symbol and fails here. The return type of an ordinary function is not part of its name, so
// changing that can pass unnoticed.
TEST(AnalyzerAbi, ExportedTextsAndSymbols) {
	// The arguments must be two strings and an int, with `%%` printing a percent sign: "ab", "c"
	// and 50 give "abc(50%)".
	EXPECT_STREQ(k_msg_fmt, "%s%s(%d%%)");
	EXPECT_STREQ(kBDB_FILENAME, "watchlist.bdb");
	EXPECT_STREQ(k_failed_to_open_db,
	             "Failed to open DB. Check quex logs and/or contact your system administrator.");
	EXPECT_STREQ(k_abnormal_closure,
	             "The analyzer has finished abnormally or freezed. Check quex logs and/or contact your system "
	             "administrator.");
	EXPECT_STREQ(k_missing_config,
	             "Missing or malformed engine-specific configuration. Check quex logs and/or contact your "
	             "system administrator.");
	// The environment variable has to be set when this runs, because a std::string must not be
	// built from a null pointer.
	EXPECT_EQ(k_quex_conf_dir, std::string(getenv("TORVANE_TEST_VAR_DIR")) + "/conf");

	// RTLD_NOLOAD loads nothing: it returns a handle if the library is resident and null
	// otherwise, so the symbols examined belong to the copy the process is using.
	void* torvane = dlopen(TORVANE_SO, RTLD_NOW | RTLD_NOLOAD);
	// Must stop the test here: with glibc a null handle equals RTLD_DEFAULT, and dlsym would then
	// search the whole process and could find the names elsewhere.
	ASSERT_NE(torvane, nullptr);
	const char* exported[] = {
	    "_ZTVN9ostravine8AnalyzerE",                         // vtable for Analyzer
	    "_ZTIN9ostravine8AnalyzerE",                         // typeinfo for Analyzer
	    "_ZN9ostravine9k_msg_fmtE",                          // k_msg_fmt
	    "_ZN9ostravine13kBDB_FILENAMEE",                     // kBDB_FILENAME
	    "_ZN9ostravine16k_missing_configE",                  // k_missing_config
	    "_ZN9ostravine15k_quex_conf_dirB5cxx11E",            // k_quex_conf_dir
	    "_ZN9ostravine14json_to_doubleEPK9quex_json",        // json_to_double
	    "_ZN9ostravine17appendObjectsDataEPP9quex_jsonS1_",  // appendObjectsData
	    "_ZN9ostravine18last_error_messageB5cxx11Ev",        // last_error_message
	    "_ZN9ostravine8Analyzer11resetConfigEv",             // Analyzer::resetConfig
	    "_ZN9ostravine8Analyzer11stateToTextEi",             // Analyzer::stateToText
	    "_ZN9ostravine13TmpFileLogger5writeEPKcz",           // TmpFileLogger::write
	    "_ZN9ostravine8Analyzer12processFrameERNS_5c_ptrINS_10MediaFrameEEEPi",
	    "_ZN9ostravine8Analyzer15processMetadataEP9quex_jsonRNS_5c_ptrINS_10MediaFrameEEE",
	    "_ZN9ostravine8Analyzer25processMetadataV5AndLowerEP9quex_jsonRNS_5c_ptrINS_10MediaFrameEEEb",
	    "_ZN9ostravine8Analyzer6dbOpenEv",
	    "_ZN9ostravine8Analyzer9getFromDBERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
	};
	for (const char* symbol : exported)
		EXPECT_NE(dlsym(torvane, symbol), nullptr) << symbol;
	// Helpers that are not part of the interface stay hidden.
	EXPECT_EQ(dlsym(torvane, "_ZN9ostravine10jsonEscapeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
	          nullptr);
	// A misspelt name gives null as well, so the mangled text must follow the helper when it is
	// renamed or its signature changes, or this check passes without testing anything.
	EXPECT_EQ(dlsym(torvane, "_ZN9ostravine8settings6optDirB5cxx11Ev"), nullptr);
	dlclose(torvane);
}

// An engine library calls stateToText as a member operation: the analyzer goes as `this`, the
// state behind it. The symbol is called here the way such a library's code calls it.
static_assert(std::is_member_function_pointer_v<decltype(&Analyzer::stateToText)>);

TEST(AnalyzerAbi, StateToTextTakesTheAnalyzerAsThis) {
	anatest::Build build;
	build.saveConfig();
	anatest::Section section;
	auto analyzer = build.make(section);

	void* torvane = dlopen(TORVANE_SO, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(torvane, nullptr);
	using MemberCall = const char* (*)(Analyzer* self, quex_device_state state);
	// The cast to a plain function works because the platform's C++ ABI passes `this` like a
	// leading pointer argument. Were stateToText static, the state would come first and the
	// analyzer's address would be read as the state, which the static_assert above rules out.
	auto stateToText = reinterpret_cast<MemberCall>(dlsym(torvane, "_ZN9ostravine8Analyzer11stateToTextEi"));
	// Calling through a null pointer would end the whole test process, so a missing symbol stops
	// this test first.
	ASSERT_NE(stateToText, nullptr);
	const struct {
		quex_device_state state;
		const char* text;
	} cases[] = {{0, "STOPPED"}, {3, "ON"}, {5, "BROKEN"}, {6, "FREEZED"}, {9, "OFF"}};
	// States 0 and 5 are the ones the configuration tests see after a successful and a failed
	// construction, here "STOPPED" and "BROKEN".
	for (const auto& c : cases)
		EXPECT_STREQ(stateToText(analyzer.get(), c.state), c.text) << c.state;
	dlclose(torvane);
}

// errno is set right before each call because library calls in between may change it. Two
// different values in a row show that the text is made anew and not kept from the first call.
// "Success" for 0 is glibc's wording.
TEST(AnalyzerAbi, LastErrorMessageTellsTheCurrentErrno) {
	errno = ENOENT;
	EXPECT_EQ(*last_error_message(), "No such file or directory");
	errno = 0;
	EXPECT_EQ(*last_error_message(), "Success");
}

}  // namespace
