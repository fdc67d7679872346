// The container thread's step on one frame, run by the test itself: which
// analyzers get the frame and in what picture, the collection of results
// (skipped hand-offs, frames nobody takes, metadata frames, engines that hang
// or leave), the real-time check, and the retries of analyzers out of
// service.
#include <gtest/gtest.h>

#include <future>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerContainer.h"
#include "container/handoff_test_util.h"
#include "quex/log.h"

using namespace handofftest;
using conttest::LogCapture;
using ostravine::Module;

namespace {

conttest::ProcessSettings settings;

const char kSlowReason[] = "Analyzer stopped due to insufficient resources. Free up resources or reduce it's fps";

std::string jsonText(const quex_json* value) {
	char* text = quex_json_dump_string_format(value, QUEX_JSON_ENCODE_ANY);
	std::string copy = text ? text : "";
	quex_json_free(text);
	return copy;
}

// The frames whose results were filed under T + `sec` (FULL), by the
// time stamps the probes wrote into them, in filing order.
std::vector<std::string> resultsFiledAt(Rig& rig, long sec) {
	std::vector<std::string> stamps;
	ostravine::MutexGuard guard(rig->framesLock_);
	auto range = rig->metadata_[0].equal_range(timeval{T + sec, 0});
	for (auto entry = range.first; entry != range.second; ++entry)
		for (size_t i = 0; i < quex_json_array_size(entry->second); ++i)
			stamps.push_back(quex_json_string_get(quex_json_object_get(quex_json_array_get(entry->second, i), "pts")));
	return stamps;
}

std::string stampText(long sec) { return std::to_string(T + sec) + ".000000"; }

// Makes the whole luma plane of the frame's picture one value.
void fillLuma(CPMediaFrame& frame, uint8_t value) {
	AVFrame* p = frame->picture;
	for (int y = 0; y < p->height; ++y)
		memset(p->data[0] + static_cast<size_t>(y) * p->linesize[0], value, p->width);
}

// Waits until the collecting module holds `count` results.
bool resultsWaiting(Rig& rig, size_t count) {
	return fwtest::waitFor([&] { return rig->objectAssembler_->queueSize() == count; });
}

// ---- the picture each analyzer gets ----

struct ConversionCase {
	const char* title;
	int width, height, format;  // the source picture
	int maxWidth, pixelFormat;  // the analyzer's
	int expectWidth, expectHeight, expectFormat;
	bool converted;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.title; }

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, AnalyzerGetsItsOwnSizeAndFormat) {
	const ConversionCase& c = GetParam();
	Rig rig;
	ProbeSpec spec;
	spec.maxWidth = c.maxWidth;
	spec.pixelFormat = c.pixelFormat;
	ProbeAnalyzer* a = rig.add(spec);

	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, c.width, c.height, c.format);
	const AVFrame* source = frame->picture;
	EXPECT_EQ(rig.step(frame), 1);

	auto handed = a->handed();
	ASSERT_EQ(handed.size(), 1u);
	const Handed& h = handed[0];
	EXPECT_EQ(h.width, c.expectWidth);
	EXPECT_EQ(h.height, c.expectHeight);
	EXPECT_EQ(h.format, c.expectFormat);
	EXPECT_EQ(h.picture != source, c.converted);
	EXPECT_EQ(rig->scalers_.size(), c.converted ? 1u : 0u);
	// The frame itself keeps telling the source's size.
	EXPECT_EQ(h.frameWidth, c.width);
	EXPECT_EQ(h.frameHeight, c.height);
	// Converted from what the source really is: the gradient keeps its ends,
	// red turns into its luma.
	if (c.format == AV_PIX_FMT_YUV420P && c.expectFormat == AV_PIX_FMT_YUV420P) {
		EXPECT_LT(h.firstLuma, 8);
		EXPECT_GT(h.rightLuma, 240);
	} else if (c.format == AV_PIX_FMT_RGB24 && c.expectFormat == AV_PIX_FMT_YUV420P) {
		EXPECT_NEAR(h.firstLuma, 81, 4);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, Conversion,
    testing::Values(
        ConversionCase{"downscaled, height to a multiple of 16", 1280, 720, AV_PIX_FMT_YUV420P, 640, 0, 640, 352,
                       AV_PIX_FMT_YUV420P, true},
        ConversionCase{"narrow enough: the picture itself", 640, 480, AV_PIX_FMT_YUV420P, 640, 0, 640, 480,
                       AV_PIX_FMT_YUV420P, false},
        ConversionCase{"wider limit: the picture itself", 640, 480, AV_PIX_FMT_YUV420P, 2000, 0, 640, 480,
                       AV_PIX_FMT_YUV420P, false},
        ConversionCase{"no width limit: full size", 640, 360, AV_PIX_FMT_YUV420P, 0, 0, 640, 352,
                       AV_PIX_FMT_YUV420P, true},
        ConversionCase{"full size in RGB24", 640, 360, AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_RGB24, 640, 352,
                       AV_PIX_FMT_RGB24, true},
        ConversionCase{"RGB24 source read as RGB24", 640, 480, AV_PIX_FMT_RGB24, 320, 0, 320, 240, AV_PIX_FMT_YUV420P,
                       true},
        ConversionCase{"another format is converted at any width", 640, 480, AV_PIX_FMT_RGB24, 1280, 0, 640, 480,
                       AV_PIX_FMT_YUV420P, true}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return "case" + std::to_string(info.index); });

TEST(ConversionCache, OneKeyIsFilledOncePerFrame) {
	Rig rig;
	ProbeSpec spec;
	spec.maxWidth = 640;
	spec.name = "first";
	ProbeAnalyzer* first = rig.add(spec);
	first->markPicture = true;
	spec.name = "second";
	ProbeAnalyzer* second = rig.add(spec);
	spec.name = "narrower";
	spec.maxWidth = 320;
	ProbeAnalyzer* narrower = rig.add(spec);

	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 1280, 720)), 3);
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 1280, 720)), 3);

	auto a = first->handed();
	auto b = second->handed();
	auto c = narrower->handed();
	ASSERT_EQ(a.size(), 2u);
	ASSERT_EQ(b.size(), 2u);
	ASSERT_EQ(c.size(), 2u);
	for (int i = 0; i < 2; ++i) {
		// One shared picture; what the first analyzer wrote into it is still
		// there for the second: it was not filled again in between.
		EXPECT_EQ(a[i].picture, b[i].picture);
		EXPECT_EQ(b[i].firstLuma, ProbeAnalyzer::kMark);
		// Each frame fills it afresh.
		EXPECT_LT(a[i].firstLuma, 8);
		EXPECT_NE(c[i].picture, a[i].picture);
		EXPECT_EQ(c[i].width, 320);
		EXPECT_EQ(c[i].height, 176);
	}
	EXPECT_EQ(rig->scalers_.size(), 2u);
}

TEST(ConversionCache, APictureAnAnalyzerStillReadsIsNotRefilled) {
	Rig rig;
	rig->collectTimeoutMs_ = 50;
	ProbeSpec spec;
	spec.maxWidth = 320;
	spec.name = "late";
	ProbeAnalyzer* late = rig.add(spec);
	spec.name = "prompt";
	ProbeAnalyzer* prompt = rig.add(spec);

	// The late analyzer is still at the first frame when its collection ends.
	late->setHang(true);
	CPMediaFrame first = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	fillLuma(first, 40);
	EXPECT_EQ(rig.step(first), 1);
	CPMediaFrame second = rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480);
	fillLuma(second, 200);
	EXPECT_EQ(rig.step(second), 1);

	// Owing that result, it was not given the second frame; the other was,
	// in a picture of its own.
	EXPECT_EQ(late->handed().size(), 1u);
	auto handed = prompt->handed();
	ASSERT_EQ(handed.size(), 2u);
	EXPECT_NEAR(handed[1].firstLuma, 200, 4);
	EXPECT_NE(handed[1].picture, late->handed()[0].picture);

	late->setHang(false);
	ASSERT_TRUE(late->waitProcessed(1));
	EXPECT_NEAR(late->processed()[0].firstLuma, 40, 4) << "the picture it read was refilled";

	// Its result came: it takes frames again.
	ASSERT_TRUE(resultsWaiting(rig, 1));
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 2, 0, 640, 480)), 2);
	EXPECT_EQ(late->handed().size(), 2u);
}

TEST(ConversionCache, SourcesOfDifferentSizesNeverShareAScaler) {
	Rig rig;
	ProbeSpec spec;
	spec.maxWidth = 320;
	spec.name = "full";
	ProbeAnalyzer* full = rig.add(spec);
	spec.name = "review";
	spec.stream = MediaFrame::REVIEW;
	ProbeAnalyzer* review = rig.add(spec);

	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 1280, 720)), 1);
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::REVIEW, T, 0, 640, 480)), 1);
	// The FULL stream changes its resolution.
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 1920, 1080)), 1);

	auto f = full->handed();
	auto r = review->handed();
	ASSERT_EQ(f.size(), 2u);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(f[0].width, 320);
	EXPECT_EQ(f[0].height, 176);
	EXPECT_EQ(r[0].width, 320);
	EXPECT_EQ(r[0].height, 240);
	EXPECT_EQ(f[1].width, 320);
	EXPECT_EQ(f[1].height, 176);
	// The whole of each source went into its picture.
	for (const Handed& h : {f[0], r[0], f[1]}) {
		EXPECT_LT(h.firstLuma, 8);
		EXPECT_GT(h.rightLuma, 240);
	}
	EXPECT_EQ(rig->scalers_.size(), 3u);
}

TEST(HandOff, OnlyAnalyzersOfTheStreamAndKindTakeTheFrame) {
	Rig rig;
	ProbeSpec spec;
	spec.name = "review";
	spec.stream = MediaFrame::REVIEW;
	ProbeAnalyzer* review = rig.add(spec);
	spec.name = "metadata";
	spec.stream = MediaFrame::FULL;
	spec.inputKind = MediaFrame::MEDIA_METADATA;
	ProbeAnalyzer* metadata = rig.add(spec);
	rig->skipped = 1;  // a result still to come from an earlier frame

	// A FULL picture: the REVIEW analyzer and the metadata analyzer leave it.
	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	EXPECT_EQ(rig.step(frame), 0);
	// No picture at all: nobody takes a video frame without one.
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::REVIEW, T, 0)), 0);

	EXPECT_TRUE(review->handed().empty());
	EXPECT_TRUE(metadata->handed().empty());
	EXPECT_EQ(frame->status, MediaFrame::STATUS_SKIPPED);
	ASSERT_EQ(rig->frames_[0].size(), 1u);
	EXPECT_EQ(rig->frames_[0].begin()->second->status, MediaFrame::STATUS_SKIPPED);
	// What was owed from before is not consumed by a frame nobody took.
	EXPECT_EQ(rig->skipped.load(), 1u);
	EXPECT_EQ(rig->numProcessingFrames_.load(), 0u);
}

TEST(HandOff, SkippedHandOffsAreStillCollected) {
	Rig rig;
	ProbeSpec spec;
	for (const char* name : {"skips-1", "skips-2"}) {
		spec.name = name;
		rig.add(spec)->skipOnPush = true;
	}
	spec.name = "takes";
	rig.add(spec);

	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	EXPECT_EQ(rig.step(frame), 3);
	EXPECT_EQ(rig->skipped.load(), 0u);
	EXPECT_EQ(frame->status, MediaFrame::STATUS_NONE);
	// All three results were merged onto the frame and filed under its time.
	ASSERT_EQ(rig->metadata_[0].size(), 1u);
	EXPECT_EQ(quex_json_array_size(rig->metadata_[0].begin()->second), 3u);
}

TEST(HandOff, ResultsOfAMetadataFrameGoOntoTheNextVideoFrame) {
	Rig rig;
	ProbeSpec spec;
	spec.name = "meta";
	spec.inputKind = MediaFrame::MEDIA_METADATA;
	rig.add(spec);
	spec.name = "video";
	spec.inputKind = MediaFrame::MEDIA_VIDEO;
	rig.add(spec);

	CPMediaFrame metadataFrame =
	    rig.frame(MediaFrame::FULL, T, 0, 0, 0, AV_PIX_FMT_YUV420P, QUEX_FRAME_TYPE_METADATA);
	EXPECT_EQ(rig.step(metadataFrame), 1);
	EXPECT_NE(jsonText(rig->assembledObjects_).find("\"meta\""), std::string::npos) << jsonText(rig->assembledObjects_);
	EXPECT_TRUE(rig->metadata_[0].empty());

	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480)), 1);
	EXPECT_EQ(quex_json_array_size(rig->assembledObjects_), 0u);
	ASSERT_EQ(rig->metadata_[0].size(), 1u);
	const std::string filed = jsonText(rig->metadata_[0].begin()->second);
	EXPECT_NE(filed.find("\"meta\""), std::string::npos) << filed;
	EXPECT_NE(filed.find("\"video\""), std::string::npos) << filed;
	EXPECT_EQ(rig->metadata_[0].begin()->first.tv_sec, T + 1);
}

// ---- engines that hang or leave ----

TEST(Collection, WaitForAHungEngineIsBounded) {
	Rig rig;
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	rig->collectTimeoutMs_ = 50;
	a->setHang(true);
	LogCapture log;
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 0);
	EXPECT_TRUE(log.has("1 of 1 results not delivered within 50 ms")) << log.text();

	// The late result settles what the analyzer owed, filed under its own
	// frame; every later frame collects its own result again.
	a->setHang(false);
	ASSERT_TRUE(resultsWaiting(rig, 1));
	for (long i = 1; i <= 3; ++i) {
		EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480)), 1);
		EXPECT_EQ(resultsFiledAt(rig, i), std::vector<std::string>{stampText(i)}) << "frame " << i;
		EXPECT_EQ(rig->objectAssembler_->queueSize(), 0u);
	}
	EXPECT_EQ(resultsFiledAt(rig, 0), std::vector<std::string>{stampText(0)});
	EXPECT_TRUE(rig.isChild(a));
}

// A late result whose frame the host took back already: filed under that
// frame's time stamp for the next frame to carry, unless it is too old for
// any frame still to come.
struct LateAfterHandBackCase {
	const char* title;
	long nextSec;  // the frame handed back before the late result comes
	bool filed;
};

class LateAfterHandBack : public ::testing::TestWithParam<LateAfterHandBackCase> {};

TEST_P(LateAfterHandBack, IsFiledUnderItsOwnFrameUnlessTooOld) {
	const LateAfterHandBackCase& c = GetParam();
	Rig rig;
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	rig->collectTimeoutMs_ = 50;
	a->setHang(true);
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 0);
	a->setHang(false);
	ASSERT_TRUE(resultsWaiting(rig, 1));

	// The host takes the first frame back, then the next, which removes the
	// first one's record before the container thread gets to the next frame.
	conttest::dropRef(rig->getReadyFrame(MediaFrame::FULL));
	CPMediaFrame next = rig.frame(MediaFrame::FULL, T + c.nextSec, 0, 640, 480);
	rig->pushFrame(next);
	conttest::dropRef(rig->getReadyFrame(MediaFrame::FULL));
	ASSERT_EQ(rig->frames_[0].count(timeval{T, 0}), 0u);

	const int debug = option_debug;
	option_debug = 10;
	LogCapture log;
	CPMediaFrame queued = rig->popFrame();
	EXPECT_EQ(rig->advance(queued), 1);
	option_debug = debug;
	EXPECT_EQ(log.has("late result dropped: its frame is gone"), !c.filed) << log.text();
	EXPECT_EQ(resultsFiledAt(rig, 0), c.filed ? std::vector<std::string>{stampText(0)} : std::vector<std::string>{});
	EXPECT_EQ(resultsFiledAt(rig, c.nextSec), std::vector<std::string>{stampText(c.nextSec)});
}

INSTANTIATE_TEST_SUITE_P(Collection, LateAfterHandBack,
                         ::testing::Values(LateAfterHandBackCase{"NextFrameASecondLater", 1, true},
                                           LateAfterHandBackCase{"NextFrameAMinuteAndASecondLater", 61, false}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(Collection, AnEngineStillReadingWhenTheCollectionEndsReadsTheFramesBytes) {
	Rig rig;
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	rig->collectTimeoutMs_ = 50;
	a->setHang(true);
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 0);

	// The host takes the frame back and lets go of it; the next hand-back
	// removes its record.
	conttest::dropRef(rig->getReadyFrame(MediaFrame::FULL));
	CPMediaFrame next = rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480);
	next->status = MediaFrame::STATUS_SKIPPED;
	rig->pushFrame(next);
	conttest::dropRef(rig->getReadyFrame(MediaFrame::FULL));
	ASSERT_EQ(rig->frames_[0].count(timeval{T, 0}), 0u);

	a->setHang(false);
	ASSERT_TRUE(a->waitProcessed(1));
	const std::vector<uint8_t> data = a->processed()[0].data;
	ASSERT_EQ(data.size(), 64u);
	for (size_t i = 0; i < data.size(); ++i)
		ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << "byte " << i;
}

TEST(Collection, StopEndsTheWait) {
	Rig rig;
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	rig->collectTimeoutMs_ = 600000;
	a->setHang(true);
	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	Background thread([&] { return rig.step(frame); });
	ASSERT_TRUE(a->waitEntered(1));
	rig->stop();
	ASSERT_TRUE(thread.done());
	EXPECT_EQ(thread.result(), 0);
	// The frame was finished all the same.
	EXPECT_EQ(rig->numProcessingFrames_.load(), 0u);
}

TEST(Collection, ResultsOfAnAnalyzerThatLeftAreNotAwaited) {
	Rig rig;
	ProbeAnalyzer* hung = rig.add(ProbeSpec());
	ProbeSpec spec;
	spec.name = "answers";
	rig.add(spec);
	rig->collectTimeoutMs_ = 600000;
	hung->setHang(true);
	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	Background thread([&] { return rig.step(frame); });
	ASSERT_TRUE(hung->waitEntered(1));
	rig->removeChild(hung);
	ASSERT_TRUE(thread.done());
	EXPECT_EQ(thread.result(), 1);
}

TEST(Collection, AnAnalyzerWhoseThreadEndsLeavesCollectionToTheOthers) {
	Rig rig;
	ProbeAnalyzer* ending = rig.add(ProbeSpec());
	ProbeSpec spec;
	spec.name = "stays";
	ProbeAnalyzer* stays = rig.add(spec);
	rig->collectTimeoutMs_ = 600000;

	ending->failNext = true;
	// The other's result comes only after the first one has left.
	stays->setHang(true);
	CPMediaFrame frame = rig.frame(MediaFrame::FULL, T, 0, 640, 480);
	Background thread([&] { return rig.step(frame); });
	ASSERT_TRUE(fwtest::waitFor([&] { return ending->destroyed.load(); }));
	EXPECT_TRUE(rig.isDisabled(ending));
	stays->setHang(false);
	ASSERT_TRUE(thread.done());
	EXPECT_EQ(thread.result(), 1);

	// Its teardown stopped and joined the collecting module, to no effect.
	EXPECT_FALSE(rig->objectAssembler_->isStopped());
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480)), 1);
	EXPECT_EQ(stays->handed().size(), 2u);
}

// ---- the real-time check ----

struct RealtimeCase {
	const char* title;
	unsigned minFps;
	long uptime;     // seconds
	long latencyUs;  // the analyzer's average
	bool keyFramesOnly;
	bool reported;
	bool stopped;
};

void PrintTo(const RealtimeCase& c, std::ostream* os) { *os << c.title; }

class Realtime : public testing::TestWithParam<RealtimeCase> {};

TEST_P(Realtime, SlowAnalyzerIsStoppedAfterItsUptime) {
	const RealtimeCase& c = GetParam();
	FakeClock clock(T + 500);
	Rig rig;
	ProbeSpec spec;
	spec.minFps = c.minFps;
	spec.keyFramesOnly = c.keyFramesOnly;
	ProbeAnalyzer* a = rig.add(spec);
	a->onTime_ = T + 500 - c.uptime;
	a->setAverageLatency(c.latencyUs);

	LogCapture log;
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 1);
	EXPECT_EQ(log.has("Analyzer 'probe' is not realtime"), c.reported) << log.text();
	EXPECT_EQ(rig.isDisabled(a), c.stopped);
	EXPECT_EQ(rig.isChild(a), !c.stopped);
	EXPECT_EQ(rig->engines_["probe"].active, !c.stopped);
	if (c.stopped) {
		// Stopped, with the reason, not overwritten by the move to `disabled`.
		EXPECT_STREQ(a->stateToText(a->state()), "STOPPED");
		EXPECT_EQ(a->reason(), kSlowReason);
		EXPECT_EQ(rig->enabledChilds.load(), 0u);
	} else {
		EXPECT_STREQ(a->stateToText(a->state()), "ON");
	}
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Realtime,
    testing::Values(RealtimeCase{"minFps 0 is never judged", 0, 61, 5000000, false, false, false},
                    RealtimeCase{"minFps 1: one second is real-time", 1, 61, 1000000, false, false, false},
                    RealtimeCase{"minFps 1: above one second", 1, 61, 1000001, false, true, true},
                    RealtimeCase{"minFps 3: 1000000 / 3 us is real-time", 3, 61, 333333, false, false, false},
                    RealtimeCase{"minFps 3: above", 3, 61, 333334, false, true, true},
                    RealtimeCase{"uptime 60 is not judged", 3, 60, 900000, false, false, false},
                    RealtimeCase{"key frames only: reported, kept", 3, 61, 900000, true, true, false}),
    [](const testing::TestParamInfo<RealtimeCase>& info) { return "case" + std::to_string(info.index); });

TEST(Realtime, OnlyTheSlowestIsStopped) {
	struct Case {
		long first, second;
		const char* stopped;
	};
	for (const Case& c : {Case{500000, 700000, "second"}, Case{700000, 500000, "first"}, Case{600000, 600000, "first"}}) {
		FakeClock clock(T + 500);
		Rig rig;
		ProbeSpec spec;
		spec.minFps = 5;
		spec.name = "first";
		ProbeAnalyzer* first = rig.add(spec);
		spec.name = "second";
		ProbeAnalyzer* second = rig.add(spec);
		for (ProbeAnalyzer* a : {first, second})
			a->onTime_ = T;
		first->setAverageLatency(c.first);
		second->setAverageLatency(c.second);

		EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 2);
		auto left = conttest::children(rig.get());
		ASSERT_EQ(left.size(), 1u);
		EXPECT_NE(left[0]->name(), c.stopped);
		ASSERT_EQ(rig->disabled.size(), 1u);
		EXPECT_EQ(rig->disabled.front()->name(), c.stopped);
	}
}

// ---- out of service and back ----

TEST(Retry, SlowAnalyzerComesBackAtTheEndOfTheFirstStepAfterItsTime) {
	FakeClock clock(T + 500);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 7 * 120L + 119; };
	ProbeSpec spec;
	spec.minFps = 1;
	ProbeAnalyzer* a = rig.add(spec);
	a->onTime_ = T;
	a->setAverageLatency(2000000);
	const uint32_t restarts = a->curStats_.restarts;

	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480)), 1);
	ASSERT_TRUE(rig.isDisabled(a));
	// The retry was scheduled at the end of that step: 119 s later.
	EXPECT_EQ(rig->enableRetryTime_, ostravine::Time_Val(T + 500 + 119, 0));

	clock.set(T + 500 + 118, 999999);
	rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480));
	EXPECT_TRUE(rig.isDisabled(a));

	LogCapture log;
	clock.set(T + 500 + 119);
	rig.step(rig.frame(MediaFrame::FULL, T + 2, 0, 640, 480));
	EXPECT_TRUE(rig.isChild(a));
	EXPECT_FALSE(rig.isDisabled(a));
	EXPECT_TRUE(log.has("Trying to enable 'probe'...")) << log.text();
	EXPECT_STREQ(a->stateToText(a->state()), "ON");
	EXPECT_EQ(a->reason(), "");
	EXPECT_TRUE(rig->engines_["probe"].active);
	EXPECT_EQ(a->curStats_.restarts, restarts + 1);
	EXPECT_EQ(rig->enabledChilds.load(), 1u);
	EXPECT_EQ(rig->enableRetryTime_, ostravine::Time_Val(0, 0));
}

TEST(Retry, DelayFollowsTheRetryWindow) {
	FakeClock clock(T);
	Rig rig;
	rig->retryWindowSeconds_ = 10;
	rig->randomSource_ = [](AnalyzerContainer*) { return 25L; };
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	rig->removeChild(a);
	rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480));
	EXPECT_EQ(rig->enableRetryTime_, ostravine::Time_Val(T + 5, 0));
}

enum class Blocker { NoEngineRecord, ThreadEnded, Freezed };

class RetryBlocker : public testing::TestWithParam<Blocker> {};

TEST_P(RetryBlocker, AnalyzerThatCannotComeBackStandsAside) {
	FakeClock clock(T);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 0L; };
	rig->collectTimeoutMs_ = 600000;
	ProbeSpec spec;
	spec.name = "blocker";
	ProbeAnalyzer* blocker = rig.add(spec);
	spec.name = "other";
	ProbeAnalyzer* other = rig.add(spec);

	switch (GetParam()) {
	case Blocker::NoEngineRecord:
		rig->removeChild(blocker);
		rig->engines_.erase("blocker");
		break;
	case Blocker::ThreadEnded:
		// Its engine fails: it leaves by itself and its thread ends.
		blocker->failNext = true;
		EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T - 10, 0, 640, 480)), 1);
		ASSERT_TRUE(fwtest::waitFor([&] { return blocker->destroyed.load(); }));
		break;
	case Blocker::Freezed:
		rig->removeChild(blocker);
		blocker->setState(6, ostravine::k_abnormal_closure);
		break;
	}
	ASSERT_TRUE(rig.isDisabled(blocker));
	rig->removeChild(other);

	// One step schedules the retry (delay 0), the next makes it.
	for (long i = 0; i < 2; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));
	EXPECT_TRUE(rig.isChild(other));
	ASSERT_EQ(rig->disabled.size(), 1u);
	EXPECT_EQ(rig->disabled.front(), blocker);

	// Nor is it retried later.
	for (long i = 2; i < 6; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));
	EXPECT_TRUE(rig.isDisabled(blocker));
	EXPECT_FALSE(rig.isChild(blocker));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RetryBlocker,
                         testing::Values(Blocker::NoEngineRecord, Blocker::ThreadEnded, Blocker::Freezed));

TEST(Retry, RestartRunsWithoutTheChildLock) {
	FakeClock clock(T);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 0L; };
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	fwtest::Latch restarting;
	fwtest::Latch finish;
	a->onReset = [&] {
		restarting.open();
		finish.wait();
	};
	rig->removeChild(a);
	rig.step(rig.frame(MediaFrame::FULL, T, 0, 640, 480));  // schedules the retry

	Background thread([&] { return rig.step(rig.frame(MediaFrame::FULL, T + 1, 0, 640, 480)); });
	ASSERT_TRUE(restarting.wait());
	// The host's frame thread can take the child lock meanwhile.
	auto lockTaken = std::async(std::launch::async, [&] { return conttest::children(rig.get()).size(); });
	const bool taken = lockTaken.wait_for(fwtest::kWaitLimit) == std::future_status::ready;
	finish.open();
	ASSERT_TRUE(taken);
	EXPECT_EQ(lockTaken.get(), 0u);
	ASSERT_TRUE(thread.done());
	EXPECT_TRUE(rig.isChild(a));
	EXPECT_FALSE(rig.isDisabled(a));
}

TEST(Retry, RemovalDuringTheRestartKeepsItOut) {
	FakeClock clock(T);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 0L; };
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	a->onReset = [&] { rig->removeChild(a); };
	rig->removeChild(a);
	for (long i = 0; i < 2; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));
	EXPECT_FALSE(rig.isChild(a));
	ASSERT_EQ(rig->disabled.size(), 1u);
	EXPECT_FALSE(rig->engines_["probe"].active);
	EXPECT_EQ(rig->enabledChilds.load(), 0u);
}

// A restart that does not go through (resetConfig is false: the analyzer could not be reset)
// leaves the analyzer out of service, and a later retry tries again.
TEST(Retry, RefusedRestartStaysOutAndIsRetried) {
	FakeClock clock(T);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 0L; };
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	int restarts = 0;
	a->onReset = [&] { ++restarts; };
	a->refuseReset = true;
	rig->removeChild(a);
	// One step schedules the retry (delay 0), the next makes it.
	for (long i = 0; i < 2; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));
	ASSERT_EQ(restarts, 1);
	EXPECT_FALSE(rig.isChild(a));
	EXPECT_TRUE(rig.isDisabled(a));
	EXPECT_FALSE(rig->engines_["probe"].active);
	EXPECT_EQ(rig->enabledChilds.load(), 0u);

	a->refuseReset = false;
	for (long i = 2; i < 4; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));
	EXPECT_EQ(restarts, 2);
	EXPECT_TRUE(rig.isChild(a));
	EXPECT_FALSE(rig.isDisabled(a));
}

TEST(Retry, FailedRestartStaysFreezed) {
	FakeClock clock(T);
	Rig rig;
	rig->randomSource_ = [](AnalyzerContainer*) { return 0L; };
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	a->freezeOnReset = true;
	rig->removeChild(a);
	for (long i = 0; i < 2; ++i)
		rig.step(rig.frame(MediaFrame::FULL, T + i, 0, 640, 480));

	EXPECT_STREQ(a->stateToText(a->state()), "FREEZED");
	EXPECT_EQ(a->reason(), ostravine::k_abnormal_closure);
	// Among the children like an analyzer frozen at its start: takes no
	// frames and is never retried.
	EXPECT_TRUE(rig.isChild(a));
	EXPECT_TRUE(rig->disabled.empty());
	EXPECT_EQ(rig.step(rig.frame(MediaFrame::FULL, T + 5, 0, 640, 480)), 0);
	EXPECT_TRUE(a->handed().empty());
	EXPECT_STREQ(a->stateToText(a->state()), "FREEZED");
}

struct RemovalCase {
	quex_device_state state;
	const char* reason;
	quex_device_state after;
	const char* afterReason;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << "state " << c.state << " '" << c.reason << "'"; }

class Removal : public testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, AnalyzerOutOfServiceKeepsItsStateAndReason) {
	const RemovalCase& c = GetParam();
	Rig rig;
	ProbeAnalyzer* a = rig.add(ProbeSpec());
	a->setState(c.state, c.reason);
	rig->removeChild(a);
	EXPECT_TRUE(rig.isDisabled(a));
	EXPECT_EQ(a->state(), c.after);
	EXPECT_EQ(a->reason(), c.afterReason);
}

INSTANTIATE_TEST_SUITE_P(
    States, Removal,
    testing::Values(RemovalCase{3, "", 5, ""}, RemovalCase{0, kSlowReason, 0, kSlowReason},
                    // An engine whose configuration could not be written whole.
                    RemovalCase{5, ostravine::k_abnormal_closure, 5, ostravine::k_abnormal_closure}));

}  // namespace
