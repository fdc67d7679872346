// Frame pacing and measuring: the next expected time stamp, admission, latencies, the 5-second
// frame-rate windows, the 30-second statistics periods with their 60- and 300-second history,
// and resetConfig. The clock seam stands in for time() and the time of day.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;
using ostravine::Delay_Interval;
using ostravine::Time_Val;

ProcessSettings settings;

// Fixture that drives one analyzer on a hand-set clock. Tests read and write the analyzer's fields
// directly, so a rate, latency or period can be staged without waiting in real time.
class Pacing : public ::testing::Test {
protected:
	void SetUp() override {
		build.saveConfig();
		// The clock is set before the analyzer is built, so whatever the analyzer reads at
		// construction is already test time; the uptime of 40 in a later test counts from here.
		torvane_test_clock_set(kStart, 0);
		analyzer = build.make(section);
	}
	void TearDown() override {
		// Destroy the analyzer while the test clock is still in force, then give the clock back.
		analyzer.reset();
		torvane_test_clock_release();
	}

	// One admission test at clock second `second` for a frame that is taken (or not).
	bool admit(long second, bool taken = true) {
		torvane_test_clock_set(second, 0);
		// Overwriting the expected time forces the outcome: zero lies before every frame used
		// here, and half of LONG_MAX lies after them all. The rate limit set by pushFrame
		// therefore plays no part in tests that use this helper.
		analyzer->nextExpected = taken ? Time_Val(0, 0) : Time_Val(LONG_MAX / 2, 0);
		auto frame = makeFrame(second, 0);
		return analyzer->isReady(frame);
	}
	// `frames` frames taken at second `second`.
	void take(long second, int frames) {
		// All frames share one clock second, so only the first of them can end a window or a
		// period.
		for (int i = 0; i < frames; ++i)
			admit(second);
	}

	static constexpr long kStart = 1000000;
	Build build;
	Section section;
	std::unique_ptr<Analyzer> analyzer;
};

// The step is the larger of fullLatency and 1/maxFps. At 10 fps the rate step is 100 ms, so a
// latency of 50 ms gives 10.100000 but 250 ms gives 10.250000. At 3 fps the step is cut to whole
// microseconds, 333333.
TEST_F(Pacing, NextExpectedIsTheTimeStampPlusTheLargerOfLatencyAndRateStep) {
	struct Case {
		unsigned maxFps;
		Delay_Interval fullLatency;
		Time_Val expected;
	} cases[] = {
	    {10, Delay_Interval(0, 50000), Time_Val(10, 100000)},
	    {10, Delay_Interval(0, 250000), Time_Val(10, 250000)},
	    {1, Delay_Interval(0, 0), Time_Val(11, 0)},
	    {3, Delay_Interval(0, 0), Time_Val(10, 333333)},
	    {0, Delay_Interval(0, 30000), Time_Val(10, 30000)},  // no rate bound
	    {0, Delay_Interval(0, 0), Time_Val(10, 0)},
	};
	for (const Case& c : cases) {
		analyzer->maxFps_ = c.maxFps;
		analyzer->fullLatency = c.fullLatency;
		auto frame = makeFrame(10, 0);
		analyzer->pushFrame(frame);
		EXPECT_EQ(analyzer->nextExpected.seconds(), c.expected.seconds()) << c.maxFps;
		EXPECT_EQ(analyzer->nextExpected.useconds(), c.expected.useconds()) << c.maxFps;
	}
	EXPECT_EQ(analyzer->queueSize(), 6u) << "every pushed frame is queued";
}

TEST_F(Pacing, AFrameAtExactlyTheExpectedTimeIsTaken) {
	auto first = makeFrame(0, 0);
	EXPECT_TRUE(analyzer->isReady(first)) << "the first test takes any frame";
	auto pushed = makeFrame(10, 0);
	analyzer->pushFrame(pushed);  // maxFps 10: next at 10.100000
	struct Case {
		long seconds, microseconds;
		bool ready;
	} cases[] = {{10, 99999, false}, {10, 100000, true}, {10, 100001, true}, {9, 999999, false}, {11, 0, true}};
	// isReady leaves the expected time alone; only pushFrame moved it. That is why 10.100001 and
	// 11.0 are both still taken after 10.100000 was.
	for (const Case& c : cases) {
		auto frame = makeFrame(c.seconds, c.microseconds);
		EXPECT_EQ(analyzer->isReady(frame), c.ready) << c.seconds << "." << c.microseconds;
	}
	// Refused frames count as requested too: the first test plus five cases make 6. Taken are the
	// first frame, 10.100000, 10.100001 and 11.0, which makes 4.
	EXPECT_EQ(analyzer->curStats_.frames_req, 6u);
	EXPECT_EQ(analyzer->curStats_.frames_analyzed, 4u);
}

TEST_F(Pacing, LatencyIsPushToResultAndAveragedOnceARateIsKnown) {
	for (int i = 0; i < 4; ++i) {
		torvane_test_clock_set(kStart, 100000 * i);
		auto frame = makeFrame(kStart, 100000 * i);
		analyzer->pushFrame(frame);
		torvane_test_clock_set(kStart, 100000 * i + 20000 * (i + 1));  // 20, 40, 60, 80 ms
		// The result carries a time stamp of its own that must not enter the latency: measured
		// from it, the last round would read 380 ms instead of 80.
		auto result = makeFrame(kStart, 0);
		EXPECT_EQ(analyzer->advance(result), 0) << "no children took it";
		EXPECT_EQ(result->producer, analyzer.get());
	}
	EXPECT_EQ(analyzer->curLatency.useconds(), 80000);
	EXPECT_EQ(analyzer->latencyCount_, 4u);
	EXPECT_EQ(analyzer->latencySumUs_, 200000u);
	EXPECT_EQ(analyzer->getAvgLatency().useconds(), 0) << "no frame rate measured yet";
	take(kStart, 5);
	// This test closes the window before its own frame is counted, so the rate is 5 / 5 = 1.0 and
	// not 6 / 5. The average then becomes 200000 / 4 = 50000 microseconds.
	take(kStart + 5, 1);  // window end: 5 frames in 5 seconds
	EXPECT_EQ(analyzer->curFps, 1.0f);
	EXPECT_EQ(analyzer->getAvgLatency().useconds(), 50000);
	EXPECT_EQ(analyzer->curStats_.avg_latency_us, 50000u) << "highest window average of the period";
}

// Adding 1000 to 4294967285 would pass the 32-bit limit. Sum and count are halved together first,
// which keeps their ratio nearly unchanged: 2147483642 + 1000, and 101 / 2 + 1 = 51.
TEST_F(Pacing, TheLatencySumIsHalvedInsteadOfWrapping) {
	analyzer->latencySumUs_ = UINT32_MAX - 10;
	analyzer->latencyCount_ = 101;
	torvane_test_clock_set(kStart, 0);
	auto frame = makeFrame(kStart, 0);
	analyzer->pushFrame(frame);
	torvane_test_clock_set(kStart, 1000);
	analyzer->advance(frame);
	EXPECT_EQ(analyzer->latencySumUs_, (UINT32_MAX - 10) / 2 + 1000);
	EXPECT_EQ(analyzer->latencyCount_, 51u);
}

// A window's rate is its frames divided by its real length, so 75 frames in 15 seconds give 5. The
// last case yields 2, 10, 5 and 3. A minimum of zero also means "not set yet", hence the different
// results of the first two cases.
TEST_F(Pacing, WindowRatesGiveThePeriodsMinimumAndMaximum) {
	// A window ends at the first admission test 5 or more seconds after it began; the test that
	// ends the period ends its last window too.
	struct Window {
		long seconds;
		int frames;
	};
	struct Case {
		std::vector<Window> windows;  // lasting 30 seconds in all
		float min30, max30;
	} cases[] = {
	    {{{15, 75}, {15, 0}}, 0.0f, 5.0f},  // a zero rate after 5 is the minimum
	    {{{15, 0}, {15, 75}}, 5.0f, 5.0f},  // a zero rate first is replaced by the next one
	    {{{5, 10}, {5, 50}, {10, 50}, {10, 30}}, 2.0f, 10.0f},
	};
	long start = kStart;
	for (const Case& c : cases) {
		StatsRequests requests;
		build = Build();
		build.saveConfig();
		analyzer = build.make(section);
		admit(start, false);  // starts the clocks
		long second = start;
		for (const Window& w : c.windows) {
			// One second into the window is too early to end it, so these frames all fall inside.
			// The refused test below ends it without adding a frame.
			take(second + 1, w.frames);
			second += w.seconds;
			admit(second, false);
		}
		ASSERT_EQ(second, start + 30);
		EXPECT_EQ(analyzer->stats_.fps_min[0], c.min30);
		EXPECT_EQ(analyzer->stats_.fps_max[0], c.max30);
		EXPECT_EQ(requests.of(analyzer.get()), 1u) << "one statistics request per period";
		start += 1000;
	}
}

// The average divides by a fixed 30 seconds, even for a late period: 150 / 30 = 5, where the real
// 40 seconds would give 3.75. Bytes and events restart at zero after publishing, while the request
// count runs on to 151.
TEST_F(Pacing, APeriodPublishesFramesTakenPerThirtySecondsAndTheCounters) {
	admit(kStart);
	take(kStart + 1, 149);
	__atomic_store_n(&analyzer->curStats_.metadata_bytes, 320u, __ATOMIC_RELAXED);
	__atomic_store_n(&analyzer->curStats_.events, 3u, __ATOMIC_RELAXED);
	analyzer->curStats_.restarts = 2;
	admit(kStart + 40, false);  // a period that lasted 40 seconds
	const quex_1vae_stats& s = analyzer->stats_;
	EXPECT_EQ(s.fps_avg[0], 5.0f);
	EXPECT_EQ(s.fps_avg[1], 5.0f) << "no history: the 30-second values";
	EXPECT_EQ(s.fps_avg[2], 5.0f);
	EXPECT_EQ(s.frames_req, 150u) << "the test that ended the period counts after publishing";
	EXPECT_EQ(s.frames_analyzed, 150u);
	EXPECT_EQ(s.metadata_bytes, 320u);
	EXPECT_EQ(s.events, 3u);
	EXPECT_EQ(s.restarts, 2u);
	EXPECT_EQ(s.uptime, 40);
	EXPECT_EQ(analyzer->curStats_.metadata_bytes, 0u);
	EXPECT_EQ(analyzer->curStats_.events, 0u);
	EXPECT_EQ(analyzer->curStats_.fps_avg[0], 0.0f);
	EXPECT_EQ(analyzer->curStats_.frames_req, 151u);
	EXPECT_EQ(analyzer->fpsHistory_.size(), 1u);
}

// The second average covers the last two periods and the third the last ten. For k = 12 they are
// (12 + 11) / 2 = 11.5 and 75 / 10 = 7.5, the latter over periods 3 to 12.
TEST_F(Pacing, HistoryCoversTheLastTenPeriods) {
	// Period k (1..12) takes 30 * k frames, so its 30-second average is k.
	long second = kStart;
	admit(second, false);
	for (int k = 1; k <= 12; ++k) {
		take(second + 1, 30 * k);
		second += 30;
		admit(second, false);
		const quex_1vae_stats& s = analyzer->stats_;
		ASSERT_EQ(s.fps_avg[0], static_cast<float>(k)) << "period " << k;
		EXPECT_EQ(s.fps_avg[1], k == 1 ? 1.0f : (k + (k - 1)) * 0.5f) << "period " << k;
		const int first = std::max(1, k - 9);
		float sum = 0;
		for (int j = first; j <= k; ++j)
			sum += static_cast<float>(j);
		EXPECT_FLOAT_EQ(s.fps_avg[2], sum / static_cast<float>(k - first + 1)) << "period " << k;
		EXPECT_EQ(analyzer->fpsHistory_.size(), static_cast<size_t>(std::min(k, 10))) << "period " << k;
	}
	// One window per period, whose rate is k.
	EXPECT_EQ(analyzer->stats_.fps_min[0], 12.0f);
	EXPECT_EQ(analyzer->stats_.fps_min[1], 11.0f);
	EXPECT_EQ(analyzer->stats_.fps_max[1], 12.0f);
	EXPECT_EQ(analyzer->stats_.fps_min[2], 3.0f);
	EXPECT_EQ(analyzer->stats_.fps_max[2], 12.0f);
	EXPECT_EQ(analyzer->curStats_.fps_min[2], 3.0f);
	EXPECT_EQ(analyzer->fpsHistory_.front().avg, 3.0f) << "periods 3 to 12 are kept";
}

TEST_F(Pacing, ResetConfigClearsPacingAndMeasuresButNotTheClocks) {
	admit(kStart);
	take(kStart + 1, 30);
	// Ends a window at 31 / 5 = 6.2 fps, so the reset has a rate to clear, and leaves this frame
	// counted in the new window.
	admit(kStart + 5);
	auto frame = makeFrame(kStart + 6, 0);
	analyzer->pushFrame(frame);
	analyzer->advance(frame);
	// The second push leaves a queued frame and a push time for the reset to drop.
	analyzer->pushFrame(frame);
	analyzer->fullLatency = Delay_Interval(0, 5000);
	const time_t periodStart = analyzer->periodStart_;
	// A second reset on cleared state must succeed as well, and each one counts as a restart.
	for (unsigned round = 1; round <= 2; ++round) {
		EXPECT_TRUE(analyzer->resetConfig());
		EXPECT_EQ(analyzer->curStats_.restarts, round);
	}
	EXPECT_EQ(analyzer->queueSize(), 0u);
	EXPECT_EQ(analyzer->nextExpected, Time_Val(0, 0));
	EXPECT_EQ(analyzer->pushTime_, Time_Val(0, 0));
	EXPECT_EQ(analyzer->curLatency, Time_Val(0, 0));
	EXPECT_EQ(analyzer->fullLatency, Time_Val(0, 0));
	EXPECT_EQ(analyzer->latencyCount_, 0u);
	EXPECT_EQ(analyzer->latencySumUs_, 0u);
	EXPECT_EQ(analyzer->curFps, 0.0f);
	EXPECT_EQ(analyzer->fpsWindowFrames_, 0u);
	EXPECT_EQ(analyzer->getAvgLatency(), Time_Val(0, 0));
	EXPECT_EQ(analyzer->curStats_.fps_avg[0], 0.0f);
	EXPECT_EQ(analyzer->curStats_.fps_max[0], 0.0f);
	EXPECT_EQ(analyzer->curStats_.frames_req, 32u) << "admission counts go on";
	EXPECT_EQ(analyzer->periodStart_, periodStart);
	admit(kStart + 29, false);
	EXPECT_EQ(analyzer->stats_.frames_req, 0u) << "the period still ends 30 s after it began";
	// The two refused tests follow 32 earlier ones, but the one that ends the period counts only
	// after publishing, which gives 33.
	admit(kStart + 30, false);
	EXPECT_EQ(analyzer->stats_.frames_req, 33u);
	EXPECT_EQ(analyzer->stats_.restarts, 2u);
}

}  // namespace
