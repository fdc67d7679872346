// State, reason and status of an analyzer: transitions and their audit entries and statistics
// requests, engine status objects, and the published statistics record.
#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"
#include "quex/memory.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;

// Builds a new analyzer for each test and drives its state directly, without frames, then compares
// its fields with what reached the outside: audit entries, statistics requests and log lines.
// State and reason live together in stats_; setState changes them, processStatus ends in state 5
// for any status the engine hands over, and getStats copies them out for a caller. The test clock
// and the allocation failure switch act on the whole process, so a test that sets one has to put
// it back before it ends.
ProcessSettings settings;

// A fresh analyzer in state 0 (its configuration is saved and up to date).
struct Fresh {
	Build build;
	Section section;
	std::unique_ptr<Analyzer> analyzer;
	Fresh() {
		build.saveConfig();
		analyzer = build.make(section);
	}
};

TEST(AnalyzerState, AFreshAnalyzerStartsStoppedWithItsDefaults) {
	// The clock is fixed before construction, which takes its start times from it, and released
	// once they are stored; 7000 s and 5 us give 7000, whole seconds.
	torvane_test_clock_set(7000, 5);
	Fresh f;
	torvane_test_clock_release();
	const Analyzer& a = *f.analyzer;
	EXPECT_EQ(a.name(), "e");
	EXPECT_EQ(a.maxQueueSize(), 10u);
	EXPECT_EQ(a.objId_, f.build.objId);
	EXPECT_EQ(a.engineId_, "1");
	EXPECT_EQ(a.minFps_, 1u);
	EXPECT_EQ(a.maxFps_, 10u);
	EXPECT_EQ(a.streamNum_, ostravine::MediaFrame::FULL);
	EXPECT_EQ(a.processingMode_, 0);
	EXPECT_FALSE(a.keyFramesOnly_);
	EXPECT_EQ(a.maxWidth_, 640);
	EXPECT_EQ(a.pixelFormat_, 0);
	EXPECT_FALSE(a.yv12_);
	EXPECT_EQ(a.inputKind_, ostravine::MediaFrame::MEDIA_VIDEO);
	EXPECT_TRUE(a.initPending_);
	EXPECT_FALSE(a.dbTried_);
	EXPECT_EQ(a.tmpLog_, nullptr);
	EXPECT_EQ(a.onTime_, 7000);
	EXPECT_EQ(a.lastCheck_, 7000);
	EXPECT_EQ(a.periodStart_, 0);
	EXPECT_EQ(a.nextExpected, ostravine::Time_Val(0, 0));
	EXPECT_EQ(a.stats_.state, 0);
	EXPECT_EQ(a.stats_.reason, nullptr);
	EXPECT_STREQ(a.stats_.name, "e");
	EXPECT_EQ(a.stats_.frames_req, 0u);
	EXPECT_TRUE(a.fpsHistory_.empty());
	EXPECT_EQ(statusChanges(f.build.objId).size(), 0u) << "no state change, no entry";
}

TEST(AnalyzerState, StateTexts) {
	struct Case {
		quex_device_state state;
		const char* text;
	} cases[] = {{0, "STOPPED"}, {1, "ON"}, {2, "ON"}, {3, "ON"}, {4, "ON"}, {5, "BROKEN"},
	             {6, "FREEZED"}, {7, "OFF"}, {-1, "OFF"}};
	Fresh f;
	for (const Case& c : cases)
		EXPECT_STREQ(f.analyzer->stateToText(c.state), c.text) << c.state;
}

TEST(AnalyzerState, TransitionsMakeAuditEntriesAndStatisticsRequests) {
	// Made before the analyzer, with the running total starting at 0, so a request counted during
	// construction would fail the first check.
	StatsRequests requests;
	Fresh f;
	Analyzer& a = *f.analyzer;
	ASSERT_EQ(a.stats_.state, 0);
	ASSERT_EQ(statusChanges(f.build.objId).size(), 0u);

	struct Step {
		quex_device_state state;
		std::string reason;
		// The numbers fit one request for a changed state text plus one for a changed reason: 5 to
		// 0 also clears the reason, so 2; 0 to 3 keeps it empty, so 1; 3 to 1 leaves both alike,
		// so 0.
		unsigned requests;     // statistics requests made by this step
		bool audit;            // one "status change" entry
		const char* oldText;
		const char* newText;
	} steps[] = {
	    {5, ostravine::k_abnormal_closure, 2, true, "STOPPED", "BROKEN"},
	    {5, ostravine::k_missing_config, 1, false, "", ""},  // reason only
	    {5, ostravine::k_missing_config, 0, false, "", ""},  // nothing changes
	    {0, "", 2, true, "BROKEN", "STOPPED"},
	    {3, "", 1, true, "STOPPED", "ON"},
	    {1, "", 0, false, "", ""},                        // ON to ON: the state only
	    {6, "quote \" backslash \\ newline \n tab \t bell \x07", 2, true, "ON", "FREEZED"},
	};
	// Both totals carry over, so the order of the steps matters: entries runs 1, 1, 1, 2, 3, 3, 4
	// and made runs 2, 3, 3, 5, 6, 6, 8.
	size_t entries = 0;
	unsigned made = 0;
	for (const Step& s : steps) {
		a.setState(s.state, s.reason);
		made += s.requests;
		EXPECT_EQ(requests.of(&a), made) << "after setState(" << s.state << ", " << s.reason << ")";
		EXPECT_EQ(a.stats_.state, s.state);
		if (s.reason.empty())
			EXPECT_EQ(a.stats_.reason, nullptr) << "an empty reason is stored as none";
		else
			EXPECT_STREQ(a.stats_.reason, s.reason.c_str());
		auto changes = statusChanges(f.build.objId);
		// Has to stop the test on a mismatch, since back() below needs at least one entry.
		ASSERT_EQ(changes.size(), entries + (s.audit ? 1 : 0)) << "after setState(" << s.state << ")";
		if (s.audit) {
			const auto& c = changes.back();
			EXPECT_EQ(c.at("action"), "status change");
			EXPECT_EQ(c.at("vaeName"), "e");
			EXPECT_EQ(c.at("reason"), s.reason) << "the digest text carries the reason escaped, intact";
			EXPECT_EQ(c.at("statusOld"), s.oldText);
			EXPECT_EQ(c.at("statusNew"), s.newText);
			EXPECT_EQ(c.at("#source"), "6");
			EXPECT_EQ(c.at("#flags"), "129");
			entries += 1;
		}
	}
}

TEST(AnalyzerState, EnteringOnRestartsTheUptime) {
	Fresh f;
	Analyzer& a = *f.analyzer;
	torvane_test_clock_set(5000, 0);
	a.setState(3, "");
	EXPECT_EQ(a.onTime_, 5000);
	// Moved on by 100 s, so a restart by the next change would show as 5100.
	torvane_test_clock_set(5100, 0);
	a.setState(5, "x");
	EXPECT_EQ(a.onTime_, 5000) << "only state 3 restarts it";
	torvane_test_clock_release();
}

TEST(AnalyzerState, NoAuditEntryWithoutMemoryButTheStateStillChanges) {
	Fresh f;
	Analyzer& a = *f.analyzer;
	const std::string reason = "out of memory case";
	// Every allocation after the reason copy fails: the entry cannot be made.
	quex_memory_fail_after(1);
	a.setState(5, reason);
	quex_memory_fail_after(-1);
	EXPECT_EQ(a.stats_.state, 5);
	EXPECT_STREQ(a.stats_.reason, reason.c_str());
	EXPECT_EQ(statusChanges(f.build.objId).size(), 0u);
}

TEST(AnalyzerStatus, StatusObjectsMarkTheEngineBroken) {
	struct Case {
		const char* status;  // nullptr: no status
		bool result;
		// An empty msg is replaced by a fixed text, and a missing or non-string member gives the
		// malformed reason whatever the other member holds.
		const char* reason;  // expected reason, nullptr when the state stays
		// The codes fit a match on their beginning whatever the case: warn-low counts as a
		// warning, ErrFatal as an error, and an unknown or empty code as an error.
		const char* level;   // "ERROR" or "WARNING" for each expected line
		std::vector<std::string> lines;
	} cases[] = {
	    {nullptr, true, nullptr, "", {}},
	    {"\"a text\"", false, "Malformed status format", "ERROR",
	     {"Malformed status format in 'e' answer (not an object)"}},
	    {"{\"code\":\"WARNING\",\"msg\":\"disk full\"}", false, "disk full", "WARNING",
	     {"Analyzer return status code 'WARNING': disk full"}},
	    {"{\"code\":\"warn-low\",\"msg\":\"m\"}", false, "m", "WARNING", {"Analyzer return status code 'warn-low': m"}},
	    {"{\"code\":\"ErrFatal\",\"msg\":\"bad\"}", false, "bad", "ERROR", {"Analyzer return status code 'ErrFatal': bad"}},
	    {"{\"code\":\"\",\"msg\":\"\"}", false, "Analyzer committed suicide", "ERROR", {"Analyzer committed suicide"}},
	    {"{\"code\":\"\",\"msg\":\"boom\"}", false, "boom", "ERROR", {"Analyzer return status: boom"}},
	    {"{\"code\":\"other\",\"msg\":\"\"}", false, "Analyzer committed suicide", "ERROR",
	     {"Analyzer return unknown status code 'other': "}},
	    {"{\"msg\":\"m\"}", false, "Malformed status format", "ERROR", {"Status code in 'e' answer is not a string"}},
	    {"{\"code\":\"err\",\"msg\":3}", false, "Malformed status format", "ERROR",
	     {"Status msg in 'e' answer is not a string"}},
	    {"{}", false, "Malformed status format", "ERROR",
	     {"Status code in 'e' answer is not a string", "Status msg in 'e' answer is not a string"}},
	};
	for (const Case& c : cases) {
		// A new analyzer for each case, because state 5 left by the one before would hide a status
		// that changed nothing.
		Fresh f;
		Analyzer& a = *f.analyzer;
		quex_json* status = c.status ? quex_json_load_string(c.status, nullptr) : nullptr;
		fwtest::LogCapture log;
		EXPECT_EQ(a.processStatus(status), c.result) << (c.status ? c.status : "null");
		// processStatus leaves the caller's reference alone. Dropping it before the reason is
		// compared means the stored reason has to outlive the JSON.
		quex_json_unref(status);
		if (!c.reason) {
			EXPECT_EQ(a.stats_.state, 0);
			continue;
		}
		EXPECT_EQ(a.stats_.state, 5) << c.status;
		EXPECT_STREQ(a.stats_.reason, c.reason) << c.status;
		for (const std::string& line : c.lines) {
			std::string found = logLine(log.text(), line);
			EXPECT_NE(found, "") << c.status << ": " << line;
			// The level is looked up with its bracket, so the quoted 'WARNING' in a message cannot
			// pass for the level.
			EXPECT_NE(found.find(std::string(c.level) + "["), std::string::npos) << found;
		}
	}
}

TEST(AnalyzerStats, GetStatsCopiesThePublishedRecord) {
	Fresh f;
	Analyzer& a = *f.analyzer;
	EXPECT_STREQ(a.stats_.name, "e");
	EXPECT_EQ(a.curStats_.name, a.stats_.name) << "the working copy shares the name";
	// A null record has to be accepted; returning is the whole check.
	a.getStats(nullptr);

	a.setState(5, "broken for a reason");
	a.stats_.frames_req = 42;
	a.stats_.fps_max[2] = 7.5f;
	a.stats_.events = 3;

	quex_1vae_stats rec{};
	rec.name = __quex_strdup("own name", __FILE__, __LINE__, __func__);
	a.getStats(&rec);
	EXPECT_STREQ(rec.name, "own name") << "the record keeps its name";
	ASSERT_NE(rec.reason, nullptr);
	EXPECT_STREQ(rec.reason, "broken for a reason");
	EXPECT_NE(rec.reason, a.stats_.reason) << "a fresh copy";
	EXPECT_EQ(rec.state, 5);
	EXPECT_EQ(rec.frames_req, 42u);
	EXPECT_EQ(rec.fps_max[2], 7.5f);
	EXPECT_EQ(rec.events, 3u);

	char* kept = rec.reason;
	// Changes a number and not the reason, to show that the counters are still copied when the
	// text is kept.
	a.stats_.frames_req = 43;
	a.getStats(&rec);
	EXPECT_EQ(rec.reason, kept) << "an equal reason keeps the record's text";
	EXPECT_EQ(rec.frames_req, 43u);

	a.setState(0, "");
	a.getStats(&rec);
	EXPECT_EQ(rec.reason, nullptr) << "no reason stays none";
	EXPECT_EQ(rec.state, 0);
	// The record owns its texts apart from the analyzer's; reason is null by now unless a check
	// above failed.
	__quex_free(rec.name, __FILE__, __LINE__, __func__);
	__quex_free(rec.reason, __FILE__, __LINE__, __func__);
}

}  // namespace
