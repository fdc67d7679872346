// The container's statistics: the STAT_VAE_STATS text and the five metrics
// of each analyzer, as exact values. The analyzers are built directly on a
// container that is not started; their published statistics are set by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerContainer.h"
#include "container/container_test_util.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/stats.h"

using namespace conttest;
using ostravine::Analyzer;
using ostravine::AnalyzerContainer;
using ostravine::MediaFrame;

namespace {

ProcessSettings settings;

// A full-resolution frame of the channel at `seconds`.
ostravine::CPMediaFrame wrapped(long seconds) {
	// The local reference is dropped once the frame is wrapped, so the returned frame depends on
	// the one that wrap holds.
	quex_frame* host = hostFrame("0", QUEX_STREAM_FULL, seconds, 0);
	ostravine::CPMediaFrame frame = wrap(host);
	dropRef(host);
	return frame;
}

// section_ and objId_ must stay declared before container_, which is constructed from them;
// reverse destruction also means that they outlive it.
class Stats : public testing::Test {
protected:
	Stats() : container_(section_.get(), objId_.c_str()) {
		// The container's constructor leaves vaeStats_ null, so the fixture supplies the list. The
		// StatsWithoutList tests cover the null case.
		container_.vaeStats_ = quex_vae_stats_ao2_container_alloc(4);
	}

	// An analyzer of the container (which owns it), enabled, with a statistics
	// record unless told otherwise.
	Analyzer* analyzer(const std::string& name, bool withRecord = true) {
		auto* a = new Analyzer(&container_, section_.get(), objId_, "1", name, MediaFrame::FULL, 1, 10, "VAE", 0, "",
		                       "", "", "");
		container_.addChild(a);
		if (withRecord) {
			quex_1vae_stats* rec = quex_1vae_stats_ao2_alloc();
			rec->name = __quex_strdup(name.c_str(), __FILE__, __LINE__, __func__);
			// The list keeps its own reference to the record, so the one from the allocation is
			// released right after linking.
			__ao2_link(container_.vaeStats_, rec, 0, "", __FILE__, __LINE__, __func__);
			__ao2_ref(rec, -1, "", __FILE__, __LINE__, __func__);
		}
		return a;
	}

	// Returns "(none)" when nothing was published, which keeps that case apart from a published
	// empty text. The recorded string is the caller's to free, hence the copy.
	std::string published() {
		char* text = quex_stats_recorded_string(objId_.c_str(), "STAT_VAE_STATS");
		std::string copy = text ? text : "(none)";
		__quex_free(text, __FILE__, __LINE__, __func__);
		return copy;
	}

	// A missing metric is reported as a failure, but the test goes on with whatever value holds,
	// initially -1.
	double metric(const std::string& name) {
		double value = -1;
		EXPECT_EQ(quex_stats_recorded_metric(name.c_str(), objId_.c_str(), &value), 0) << name;
		return value;
	}

	Section section_;
	std::string objId_ = newObjectId();
	AnalyzerContainer container_;
};

TEST_F(Stats, TextAndMetricsOfOneAnalyzer) {
	Analyzer* a = analyzer("LPR");
	// State 3 is published as "ON", while state 5 gives "BROKEN" in a later test. The reason mixes
	// quotes, a backslash, a newline and a tab, so that the expected text below covers the JSON
	// escaping of each.
	a->setState(3, "said \"no\"\\\n\t");
	a->stats_.uptime = 3600;
	a->stats_.restarts = 2;
	// These averages are exact in binary, so the two-decimal texts are predictable: 0.125 lies
	// exactly halfway and is rounded to the even digit, 0.12.
	const float avg[3] = {1.5f, 2.25f, 0.125f};
	for (int i = 0; i < 3; ++i) {
		a->stats_.fps_avg[i] = avg[i];
		a->stats_.fps_min[i] = 1.0f + i;
		a->stats_.fps_max[i] = 10.0f + i;
	}
	a->stats_.frames_req = 1000;
	a->stats_.frames_analyzed = 900;
	a->stats_.avg_latency_us = 1500;
	a->stats_.metadata_bytes = 320;
	a->stats_.events = 3;

	EXPECT_EQ(container_.synchStats(), container_.vaeStats_);
	// Rates are taken over 30 seconds: 3 events give 0.10 per second, and 320 bytes are 2560 bits,
	// which give 85.33 per second. The engine name "LPR" is lowercased for the JSON key, as it is
	// in the metric names below.
	EXPECT_EQ(published(),
	          "{\"lpr\":{\"status\":\"ON\",\"uptime\":\"1:00 hours\",\"uptime_sec\":3600,\"restarts\":2,\"fps\":["
	          "{\"avg\":1.50,\"min\":1.00,\"max\":10.00,\"range\":30},"
	          "{\"avg\":2.25,\"min\":2.00,\"max\":11.00,\"range\":60},"
	          "{\"avg\":0.12,\"min\":3.00,\"max\":12.00,\"range\":300}],"
	          "\"avg_latency_us\":1500,\"eps\":0.10,\"metadata_bps\":85.33,"
	          "\"reason\":\"said \\\"no\\\"\\\\\\n\\t\"}}");
	EXPECT_EQ(metric("vae_frames_req_lpr"), 1000.0);
	EXPECT_EQ(metric("vae_frames_analyzed_lpr"), 900.0);
	EXPECT_EQ(metric("vae_frame_analyze_latency_lpr"), 1500.0);
	// The metric keeps the unrounded quotient, unlike the two decimals in the text.
	EXPECT_DOUBLE_EQ(metric("vae_meta_size_bps_lpr"), 2560.0 / 30.0);
	EXPECT_DOUBLE_EQ(metric("vae_events_per_sec_lpr"), 0.1);

	// The record is still found by the engine's own name, which it keeps.
	auto* rec = static_cast<quex_1vae_stats*>(
	    __ao2_find(container_.vaeStats_, "LPR", OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__));
	// Lowercasing for publication must not touch the record, or this lookup by "LPR" would fail.
	// The find returns a reference, which is released at the end.
	ASSERT_NE(rec, nullptr);
	EXPECT_STREQ(rec->name, "LPR");
	__ao2_ref(rec, -1, "", __FILE__, __LINE__, __func__);
}

TEST_F(Stats, UptimeTexts) {
	Analyzer* a = analyzer("up");
	// The values sit on both sides of each change of format, and remainders are cut off, not
	// rounded: 3599 seconds are still 59 minutes. 200000 seconds are 2 days (172800) plus 27200
	// seconds, which is 7 whole hours.
	const std::vector<std::pair<long, std::string>> cases = {
	    {0, "0 seconds"},       {59, "59 seconds"},     {60, "1 minutes"},           {3599, "59 minutes"},
	    {3600, "1:00 hours"},   {86399, "23:59 hours"}, {86400, "1 days 00 hours"}, {200000, "2 days 07 hours"},
	};
	for (const auto& c : cases) {
		a->stats_.uptime = c.first;
		container_.synchStats();
		// The comma after the number keeps a value from matching the beginning of a longer one.
		EXPECT_NE(published().find("\"uptime\":\"" + c.second + "\",\"uptime_sec\":" + std::to_string(c.first) + ","),
		          std::string::npos)
		    << c.first << ": " << published();
	}
}

TEST_F(Stats, LargeCountsDoNotWrap) {
	Analyzer* a = analyzer("big");
	// 300000000 bytes are 2400000000 bits, above the signed limit of 2147483647; divided by 30
	// seconds they give 80000000.
	a->stats_.metadata_bytes = 300000000;  // times 8 is beyond 32 signed bits
	a->stats_.events = 3000000000u;        // beyond 31 bits
	container_.synchStats();
	EXPECT_NE(published().find("\"eps\":100000000.00,\"metadata_bps\":80000000.00,"), std::string::npos)
	    << published();
	EXPECT_DOUBLE_EQ(metric("vae_meta_size_bps_big"), 80000000.0);
	EXPECT_DOUBLE_EQ(metric("vae_events_per_sec_big"), 100000000.0);
}

TEST_F(Stats, DisabledAnalyzersFollowAndUnknownOnesAreLeftOut) {
	analyzer("one");
	Analyzer* two = analyzer("two");
	analyzer("nobody", false);
	// Removal takes the analyzer out of the enabled ones but not out of the statistics: it is
	// still published, as "BROKEN", after those still enabled.
	container_.removeChild(two);
	container_.synchStats();
	const std::string text = published();
	const size_t one = text.find("{\"one\":{\"status\":\"ON\"");
	const size_t second = text.find(",\"two\":{\"status\":\"BROKEN\"");
	// Position 0 shows that "one" opens the object, and the leading comma in the search for "two"
	// shows that it comes later. An analyzer without a record gets neither text nor metrics.
	EXPECT_EQ(one, 0u) << text;
	EXPECT_NE(second, std::string::npos) << text;
	EXPECT_EQ(text.find("nobody"), std::string::npos);
	EXPECT_EQ(text.back(), '}');
	EXPECT_EQ(quex_stats_recorded_metric_count("vae_frames_req_nobody", objId_.c_str()), 0u);
	EXPECT_EQ(quex_stats_recorded_metric_count("vae_frames_req_two", objId_.c_str()), 1u);
}

// Without a matching record the published text is empty, not "{}". Since published() gives
// "(none)" for no publication, this also proves that one took place.
TEST_F(Stats, NoRecordsPublishAnEmptyText) {
	analyzer("alone", false);
	container_.synchStats();
	EXPECT_EQ(published(), "");
	EXPECT_EQ(quex_stats_recorded_metric_count("vae_frames_req_alone", objId_.c_str()), 0u);
}

TEST(StatsWithoutList, NullStatisticsContainerPublishesEmpty) {
	Section section;
	const std::string objId = newObjectId();
	AnalyzerContainer container(section.get(), objId.c_str());
	ASSERT_EQ(container.vaeStats_, nullptr);
	EXPECT_EQ(container.synchStats(), nullptr);
	char* text = quex_stats_recorded_string(objId.c_str(), "STAT_VAE_STATS");
	// A null here would mean that nothing was published, whereas an empty string must be recorded
	// even without a list.
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "");
	__quex_free(text, __FILE__, __LINE__, __func__);
}

TEST(StatsWithoutList, DestructionPublishesALastTime) {
	Section section;
	const std::string objId = newObjectId();
	// Allocated on the heap so that the destructor runs inside the test, between the two counts.
	auto* container = new AnalyzerContainer(section.get(), objId.c_str());
	EXPECT_EQ(quex_stats_recorded_count(objId.c_str(), "STAT_VAE_STATS"), 0u);
	delete container;
	EXPECT_EQ(quex_stats_recorded_count(objId.c_str(), "STAT_VAE_STATS"), 1u);
}

TEST_F(Stats, StateChangesAskForAPublication) {
	Analyzer* a = analyzer("asks");
	const uint64_t before = container_.synchRequests_.load();
	a->setState(5, "down");
	EXPECT_GT(container_.synchRequests_.load(), before);
}

// What an analyzer of the container asks for is published with the container's next frame,
// with the analyzer's statistics as they are then.
TEST_F(Stats, AnAnalyzersRequestIsPublishedWithTheNextFrame) {
	constexpr long T = 1700000000;
	struct Case {
		const char* what;
		const char* engine;
		// The lambdas capture nothing, so they convert to plain function pointers; the analyzer
		// comes in as the argument.
		void (*ask)(Analyzer* a);
		const char* published;  // part of the published text
	} cases[] = {
	    {"a state change", "changes", [](Analyzer* a) { a->setState(5, "lens covered"); },
	     "\"changes\":{\"status\":\"BROKEN\",\"uptime\":\"0 seconds\""},
	    {"the end of a statistics period", "measures",
	     [](Analyzer* a) {
		     ostravine::CPMediaFrame early = wrapped(T);
		     a->isReady(early);  // starts the clocks
		     // The first frame starts the period at T, and moving the clock on by 30 seconds lets
		     // the second one complete it. The expected average of 0.03 matches 1/30 to two
		     // decimals.
		     torvane_test_clock_set(T + 30, 0);
		     ostravine::CPMediaFrame late = wrapped(T + 30);
		     a->isReady(late);
	     },
	     "\"measures\":{\"status\":\"ON\",\"uptime\":\"30 seconds\",\"uptime_sec\":30,\"restarts\":0,"
	     "\"fps\":[{\"avg\":0.03,"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		torvane_test_clock_set(T, 0);
		Analyzer* a = analyzer(c.engine);
		container_.enabledChilds.store(1);
		// Clearing earlier requests and setting next_to_synch 1000 seconds ahead leaves the
		// request made by ask as the only cause of a publication. The quiet frame checks that
		// starting point.
		container_.synchRequests_.store(0);
		container_.next_to_synch.store(T + 1000);
		const unsigned long before = quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS");
		ostravine::CPMediaFrame quiet = wrapped(T);
		container_.pushFrame(quiet);
		EXPECT_EQ(quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS"), before) << "nothing asked yet";

		c.ask(a);
		// Stamped T again, so the frame itself brings no scheduled publication nearer.
		ostravine::CPMediaFrame next = wrapped(T);
		container_.pushFrame(next);
		EXPECT_EQ(quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS"), before + 1);
		EXPECT_NE(published().find(c.published), std::string::npos) << published();
		// A removed analyzer can still appear in later texts, which is why each case uses its own
		// engine name. The clock is released before the next case fixes it at T again.
		container_.removeChild(a);
		torvane_test_clock_release();
	}
}

TEST_F(Stats, AnalyzerLatencySumsTheEnabledOnes) {
	Analyzer* a = analyzer("a");
	Analyzer* b = analyzer("b");
	Analyzer* c = analyzer("c");
	// 0.6 s and 1.5 s add up to 2.1 s, so the microseconds must carry: 1100000 becomes one second
	// and 100000. The removed analyzer's 5 seconds would make it 7 if they were counted.
	a->curLatency = ostravine::Delay_Interval(0, 600000);
	b->curLatency = ostravine::Delay_Interval(1, 500000);
	c->curLatency = ostravine::Delay_Interval(5, 0);
	container_.removeChild(c);
	const ostravine::Delay_Interval sum = container_.getAnalyzerLatency();
	EXPECT_EQ(sum.seconds(), 2);
	EXPECT_EQ(sum.useconds(), 100000);
}

}  // namespace
