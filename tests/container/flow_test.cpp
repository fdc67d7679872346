// The container's frame flow on the host's side, with hand-made frames and a
// container whose thread is not started (what pushFrame queues stays queued):
// recording, hand-back, metadata merging, reference counts, the statistics
// deadline and the statistics requests.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "AnalyzerContainer.h"
#include "container/container_test_util.h"
#include "quex/stats.h"

using namespace conttest;
using ostravine::AnalyzerContainer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

namespace {

ProcessSettings settings;

constexpr long T = 1700000000;

// A container of its own channel, not started.
class Flow : public testing::Test {
public:
	explicit Flow(const char* profile2 = nullptr) {
		if (profile2)
			section_.set("ONVIF_PROFILE_2", profile2);
		container_ = new AnalyzerContainer(section_.get(), objId_.c_str());
	}
	~Flow() override {
		delete container_;
		for (quex_frame* frame : frames_)
			dropRef(frame);
	}

	// A frame as the module entry pushes it; the host's own reference is
	// dropped when the test ends.
	CPMediaFrame frame(int stream, long sec, long usec, int status = MediaFrame::STATUS_SKIPPED,
	                   int type = QUEX_FRAME_TYPE_VIDEO) {
		quex_frame* host = hostFrame(objId_, stream, sec, usec, type);
		frames_.push_back(host);
		CPMediaFrame handle = wrap(host);
		handle->status = status;
		return handle;
	}
	// Files `metadata` (a JSON text) under the time stamp through a metadata frame.
	void fileMetadata(long sec, long usec, const char* metadata) {
		CPMediaFrame m = frame(MediaFrame::FULL, sec, usec, MediaFrame::STATUS_SKIPPED, QUEX_FRAME_TYPE_METADATA);
		m->jsObjectsData = parse(metadata);
		container_->pushFrame(m);
	}
	// Pushes a frame and returns the metadata text of what comes back ("-" for nothing).
	std::string pushAndTake(int stream, long sec, long usec) {
		CPMediaFrame f = frame(stream, sec, usec);
		container_->pushFrame(f);
		quex_frame* back = container_->getReadyFrame(static_cast<MediaFrame::STREAM_NUM>(stream));
		if (!back)
			return "-";
		std::string text = metadataText(back);
		dropRef(back);
		return text;
	}

	Section section_;
	std::string objId_ = newObjectId();
	AnalyzerContainer* container_;
	std::vector<quex_frame*> frames_;
};

TEST_F(Flow, FrameIsHandedBackByTheSameCall) {
	CPMediaFrame f = frame(MediaFrame::FULL, T, 5);
	container_->pushFrame(f);
	quex_frame* back = container_->getReadyFrame(MediaFrame::FULL);
	ASSERT_NE(back, nullptr);
	// A copy of the pushed frame, which now owns its data block.
	EXPECT_NE(back, frames_[0]);
	EXPECT_EQ(quex_frame_get_pts(back).tv_sec, T);
	EXPECT_EQ(quex_frame_get_pts(back).tv_usec, 5);
	int kind = -1;
	size_t size = 0;
	EXPECT_NE(quex_frame_get_data2(back, QUEX_FRAME_SLOT_DATA, &size, &kind), nullptr);
	EXPECT_EQ(size, 64u);
	EXPECT_EQ(kind, QUEX_FRAME_OWNED);
	ASSERT_EQ(container_->frames_[0].size(), 1u);
	EXPECT_EQ(container_->frames_[0].begin()->second->status, MediaFrame::STATUS_RETURNED);
	dropRef(back);

	// Nothing more to hand back; the handed-back record goes with this call.
	EXPECT_EQ(container_->getReadyFrame(MediaFrame::FULL), nullptr);
	EXPECT_TRUE(container_->frames_[0].empty());
	EXPECT_EQ(container_->getReadyFrame(MediaFrame::REVIEW), nullptr);
}

struct BoundaryCase {
	long offsetUs;  // metadata time stamp relative to the frame's
	bool merged;
};

class MetadataBoundary : public Flow, public testing::WithParamInterface<BoundaryCase> {};

TEST_P(MetadataBoundary, MergedUpToTenMillisecondsAfterTheFrame) {
	const BoundaryCase& c = GetParam();
	const long stamp = 500000 + c.offsetUs;
	fileMetadata(T + stamp / 1000000, stamp % 1000000, "{\"tag\":\"m\"}");
	const std::string first = pushAndTake(MediaFrame::FULL, T, 500000);
	EXPECT_EQ(first == "[{\"tag\":\"m\"}]", c.merged) << first;
	// What was not merged goes with the next frame, exactly once.
	const std::string second = pushAndTake(MediaFrame::FULL, T + 1, 0);
	EXPECT_EQ(second == "[{\"tag\":\"m\"}]", !c.merged) << second;
	EXPECT_TRUE(container_->metadata_[0].empty());
}

INSTANTIATE_TEST_SUITE_P(Offsets, MetadataBoundary,
                         testing::Values(BoundaryCase{10000, true}, BoundaryCase{10001, false},
                                         BoundaryCase{0, true}, BoundaryCase{-5000000, true},
                                         BoundaryCase{-500000, true}, BoundaryCase{400000, false}));

TEST_F(Flow, EqualTimeStampsKeepTheirOrder) {
	fileMetadata(T, 0, "{\"n\":1}");
	fileMetadata(T, 0, "[{\"n\":2},{\"n\":3}]");
	EXPECT_EQ(pushAndTake(MediaFrame::FULL, T, 0), "[{\"n\":1},{\"n\":2},{\"n\":3}]");
}

struct ProfileCase {
	const char* profile2;  // null: absent
	bool reviewGetsIt;
};

class Profile2 : public testing::TestWithParam<ProfileCase> {};

TEST_P(Profile2, ReviewFramesGetMetadataOnlyWithTheProfile) {
	struct Case : Flow {
		explicit Case(const char* p) : Flow(p) {}
		void TestBody() override {}
	} flow(GetParam().profile2);
	flow.fileMetadata(T, 0, "{\"tag\":\"m\"}");
	EXPECT_EQ(flow.pushAndTake(MediaFrame::REVIEW, T + 1, 0) == "[{\"tag\":\"m\"}]", GetParam().reviewGetsIt);
	// FULL frames get it either way.
	EXPECT_EQ(flow.pushAndTake(MediaFrame::FULL, T + 1, 0), "[{\"tag\":\"m\"}]");
}

INSTANTIATE_TEST_SUITE_P(OnvifProfile2, Profile2,
                         testing::Values(ProfileCase{nullptr, false}, ProfileCase{"", false},
                                         ProfileCase{"1", true}));

TEST_F(Flow, DuplicateTimeStampMakesNoRecordOfItsOwn) {
	EXPECT_NE(pushAndTake(MediaFrame::FULL, T, 7), "-");
	// Its record was handed back already: nothing comes back.
	EXPECT_EQ(pushAndTake(MediaFrame::FULL, T, 7), "-");

	// Two pushes before any hand-back: one record, one frame back.
	CPMediaFrame once = frame(MediaFrame::REVIEW, T, 9);
	container_->pushFrame(once);
	CPMediaFrame again = frame(MediaFrame::REVIEW, T, 9);
	container_->pushFrame(again);
	EXPECT_EQ(container_->frames_[1].size(), 1u);
	quex_frame* back = container_->getReadyFrame(MediaFrame::REVIEW);
	EXPECT_NE(back, nullptr);
	dropRef(back);
	EXPECT_EQ(container_->getReadyFrame(MediaFrame::REVIEW), nullptr);
}

TEST_F(Flow, OldestPendingFrameComesFirst) {
	CPMediaFrame late = frame(MediaFrame::FULL, T + 2, 0);
	container_->pushFrame(late);
	CPMediaFrame early = frame(MediaFrame::FULL, T + 1, 0);
	container_->pushFrame(early);
	quex_frame* first = container_->getReadyFrame(MediaFrame::FULL);
	quex_frame* second = container_->getReadyFrame(MediaFrame::FULL);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(quex_frame_get_pts(first).tv_sec, T + 1);
	EXPECT_EQ(quex_frame_get_pts(second).tv_sec, T + 2);
	dropRef(first);
	dropRef(second);
}

TEST_F(Flow, MetadataFrameIsFiledNotRecorded) {
	fileMetadata(T, 0, "{\"tag\":\"m\"}");
	EXPECT_TRUE(container_->frames_[0].empty());
	EXPECT_EQ(container_->metadata_[0].size(), 1u);
	EXPECT_TRUE(container_->metadata_[1].empty());
}

TEST_F(Flow, OnlyFramesToAnalyseAreQueued) {
	CPMediaFrame skipped = frame(MediaFrame::FULL, T, 0, MediaFrame::STATUS_SKIPPED);
	container_->pushFrame(skipped);
	EXPECT_EQ(container_->queueSize(), 0u);
	EXPECT_EQ(container_->numProcessingFrames_.load(), 0u);
	CPMediaFrame toAnalyse = frame(MediaFrame::FULL, T + 1, 0, MediaFrame::STATUS_NONE);
	container_->pushFrame(toAnalyse);
	EXPECT_EQ(container_->queueSize(), 1u);
	EXPECT_EQ(container_->numProcessingFrames_.load(), 1u);
	// Both records start as "not analysed" until the container thread says otherwise.
	for (auto& record : container_->frames_[0])
		EXPECT_EQ(record.second->status, MediaFrame::STATUS_SKIPPED);

	// The container thread's final update; a record handed back keeps status 3.
	toAnalyse->status = MediaFrame::STATUS_PROCESSED;
	container_->enqueue(toAnalyse, true);
	EXPECT_EQ(container_->frames_[0].rbegin()->second->status, MediaFrame::STATUS_PROCESSED);
	CPMediaFrame unknown = frame(MediaFrame::FULL, T + 5, 0, MediaFrame::STATUS_PROCESSED);
	container_->enqueue(unknown, true);
	EXPECT_EQ(container_->frames_[0].size(), 2u);
}

// ---- reference counts ----

TEST(References, HandedBackAndNeverHandedBackFramesAreReleased) {
	const long before = quex_frame_live_count();
	{
		Section section;
		const std::string objId = newObjectId();
		AnalyzerContainer container(section.get(), objId.c_str());
		for (int i = 0; i < 3; ++i) {
			quex_frame* host = hostFrame(objId, MediaFrame::FULL, T + i, 0);
			CPMediaFrame f = wrap(host);
			f->status = MediaFrame::STATUS_SKIPPED;
			container.pushFrame(f);
			if (i == 0)
				dropRef(container.getReadyFrame(MediaFrame::FULL));  // handed back, the host lets go
			dropRef(host);
		}
		// One record handed back (kept until the next hand-back), two never.
		EXPECT_EQ(quex_frame_live_count() - before, 3);
	}
	EXPECT_EQ(quex_frame_live_count(), before);
}

TEST(References, QueuedFrameKeepsTheRecordedCopyItBorrowsFrom) {
	Section section;
	const std::string objId = newObjectId();
	AnalyzerContainer container(section.get(), objId.c_str());

	quex_frame* hostA = hostFrame(objId, MediaFrame::FULL, T, 0);
	CPMediaFrame a = wrap(hostA);
	container.pushFrame(a);  // to be analysed: queued
	dropRef(container.getReadyFrame(MediaFrame::FULL));
	a = CPMediaFrame();
	dropRef(hostA);

	// The next hand-back removes A's record; the host is done with A's copy.
	quex_frame* hostB = hostFrame(objId, MediaFrame::FULL, T + 1, 0);
	CPMediaFrame b = wrap(hostB);
	b->status = MediaFrame::STATUS_SKIPPED;
	container.pushFrame(b);
	dropRef(container.getReadyFrame(MediaFrame::FULL));
	const long live = quex_frame_live_count();

	// The container thread gets A now: its data is the copy's block.
	CPMediaFrame queued = container.popFrame();
	ASSERT_EQ(queued->size, 64u);
	for (unsigned i = 0; i < queued->size; ++i)
		ASSERT_EQ(queued->data[i], static_cast<uint8_t>(i));
	container.finishProcessing(queued);
	EXPECT_EQ(quex_frame_live_count(), live - 1);
	dropRef(hostB);
}

// ---- metadata of a stream without frames ----

struct KeepCase {
	long newestAfter;  // seconds after the first entry
	size_t kept;       // entries left of the two
};

class MetadataKeep : public testing::TestWithParam<KeepCase> {};

TEST_P(MetadataKeep, DroppedOnceAMinuteOlderThanTheNewest) {
	struct Case : Flow {
		Case() : Flow("1") {}
		void TestBody() override {}
	} flow;
	flow.fileMetadata(T, 500000, "{\"n\":1}");
	flow.fileMetadata(T + GetParam().newestAfter, 500000, "{\"n\":2}");
	// Nothing comes for REVIEW (nor, here, FULL): both maps keep a minute.
	EXPECT_EQ(flow.container_->metadata_[1].size(), GetParam().kept);
	EXPECT_EQ(flow.container_->metadata_[0].size(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Age, MetadataKeep,
                         testing::Values(KeepCase{1, 2}, KeepCase{60, 2}, KeepCase{61, 1}, KeepCase{3600, 1}));

// ---- metadata kept by the frames handed back ----

// Frames handed back, and metadata filed the way the container thread files
// a frame's results after its hand-back, then what the next frame carries.
struct Filed {
	size_t after;  // filed after this many frames were handed back
	long sec;      // its time stamp, seconds after T
	const char* metadata;
};

struct KeptCase {
	const char* title;
	std::vector<long> handedBack;  // seconds after T
	std::vector<Filed> filed;
	long next;            // the next frame's seconds after T
	const char* carried;  // its metadata text
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.title; }

class MetadataKept : public Flow, public testing::WithParamInterface<KeptCase> {};

TEST_P(MetadataKept, ByTheFrameHandedBackLast) {
	const KeptCase& c = GetParam();
	for (size_t handed = 0; handed <= c.handedBack.size(); ++handed) {
		if (handed > 0)
			pushAndTake(MediaFrame::FULL, T + c.handedBack[handed - 1], 0);
		for (const Filed& f : c.filed)
			if (f.after == handed)
				fileMetadata(T + f.sec, 0, f.metadata);
	}
	EXPECT_EQ(pushAndTake(MediaFrame::FULL, T + c.next, 0), c.carried);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, MetadataKept,
    testing::Values(
        KeptCase{"camera clock steps back two minutes", {0, -120}, {{1, 0, "{\"n\":0}"}, {2, -120, "{\"n\":1}"}},
                 -119, "[{\"n\":1}]"},
        KeptCase{"an entry of another clock, an hour ahead", {0}, {{1, 3600, "{\"n\":0}"}, {1, 0, "{\"n\":1}"}}, 1,
                 "[{\"n\":1}]"},
        KeptCase{"more than a minute before the frame handed back last", {100}, {{1, 39, "{\"n\":0}"}}, 101, ""},
        KeptCase{"a minute before the frame handed back last", {100}, {{1, 40, "{\"n\":0}"}}, 101,
                 "[{\"n\":0}]"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return "case" + std::to_string(info.index); });

// ---- the statistics deadline ----

struct DeadlineCase {
	long nextAhead;     // next_to_synch - frame seconds
	uint64_t requests;  // synchRequests_ before the frame
	bool publishes;
	long nextAfter;     // next_to_synch - frame seconds afterwards
};

class Deadline : public Flow, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(Deadline, MovesWithTheFrames) {
	const DeadlineCase& c = GetParam();
	container_->enabledChilds.store(1);
	container_->next_to_synch.store(T + c.nextAhead);
	container_->synchRequests_.store(c.requests);
	const unsigned long before = quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS");
	CPMediaFrame f = frame(MediaFrame::FULL, T, 0);
	container_->pushFrame(f);
	EXPECT_EQ(quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS") - before, c.publishes ? 1u : 0u);
	EXPECT_EQ(container_->next_to_synch.load() - T, c.nextAfter);
	EXPECT_EQ(container_->synchRequests_.load(), c.publishes ? 0u : c.requests);
}

INSTANTIATE_TEST_SUITE_P(Steps, Deadline,
                         testing::Values(DeadlineCase{100, 1, true, 60},    // far ahead: frame + 60
                                         DeadlineCase{10, 1, true, 70},     // one step
                                         DeadlineCase{60, 1, true, 120},    // one step
                                         DeadlineCase{-59, 0, true, 1},     // just behind: one step
                                         DeadlineCase{-60, 0, true, 60},    // a minute behind: frame + 60
                                         DeadlineCase{-1000, 0, true, 60},  // long behind: frame + 60
                                         DeadlineCase{0, 0, false, 0}));

TEST_F(Flow, LongOverdueDeadlineFiresOnce) {
	container_->enabledChilds.store(1);
	container_->next_to_synch.store(T - 100000);
	const unsigned long before = quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS");
	for (int i = 0; i < 5; ++i) {
		CPMediaFrame f = frame(MediaFrame::FULL, T + i, 0);
		container_->pushFrame(f);
	}
	EXPECT_EQ(quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS") - before, 1u);
}

TEST_F(Flow, NoPublicationWithoutEnabledAnalyzers) {
	container_->next_to_synch.store(0);
	container_->synchRequests_.store(5);
	CPMediaFrame f = frame(MediaFrame::FULL, T, 0);
	container_->pushFrame(f);
	EXPECT_EQ(quex_stats_recorded_count(objId_.c_str(), "STAT_VAE_STATS"), 0u);
}

// ---- statistics requests ----

struct RequestCase {
	long when;  // relative to now when relative is set
	bool relative;
	long nextAhead;  // next_to_synch - now before
	uint64_t enabled;
	long expected;  // next_to_synch - now after
};

class Requests : public Flow, public testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, ForceSynchStatsMovesTheDeadline) {
	const RequestCase& c = GetParam();
	torvane_test_clock_set(T, 0);
	container_->enabledChilds.store(c.enabled);
	container_->next_to_synch.store(T + c.nextAhead);
	container_->forceSynchStats(c.relative ? T + c.when : c.when);
	EXPECT_EQ(container_->next_to_synch.load() - T, c.expected);
	EXPECT_EQ(container_->synchRequests_.load(), 1u);
	torvane_test_clock_release();
}

INSTANTIATE_TEST_SUITE_P(
    When, Requests,
    testing::Values(RequestCase{2, false, 10, 1, 2}, RequestCase{2, false, 1, 1, 2}, RequestCase{2, false, 2, 1, 4},
                    RequestCase{2, false, -5, 1, -3}, RequestCase{0, false, 10, 2, -T},
                    RequestCase{0, false, 10, 1, 10}, RequestCase{100, true, 10, 1, 100},
                    RequestCase{5, true, 10, 1, 10}));

// ---- result elements that name a recorded frame ----

TEST_F(Flow, ProcessObjectsDataMovesElementsToTheirRecords) {
	struct tm when = {};
	when.tm_year = 2024 - 1900;
	when.tm_mon = 0;
	when.tm_mday = 2;
	when.tm_hour = 3;
	when.tm_min = 4;
	when.tm_sec = 5;
	const long stamp = static_cast<long>(timegm(&when));
	CPMediaFrame recorded = frame(MediaFrame::FULL, stamp, 123);
	container_->pushFrame(recorded);
	container_->processingMode_ = 1;

	CPMediaFrame result = frame(MediaFrame::FULL, stamp + 9, 0, MediaFrame::STATUS_NONE);
	result->jsObjectsData = parse(
	    "[{\"pts\":\"20240102030405.000123\",\"ver\":6,\"type\":\"result\",\"n\":1},"
	    "{\"pts\":5,\"ver\":6,\"type\":\"result\",\"n\":2},"
	    "{\"pts\":\"20240102030405\",\"ver\":6,\"type\":\"result\",\"n\":3},"
	    "{\"junk\":1}]");
	LogCapture log;
	container_->processObjectsData(result);

	const MediaFrame& record = *container_->frames_[0].begin()->second;
	ASSERT_NE(record.jsObjectsData, nullptr);
	char* moved = quex_json_dump_string_format(record.jsObjectsData, QUEX_JSON_COMPACT);
	EXPECT_STREQ(moved, "[{\"pts\":\"20240102030405.000123\",\"ver\":6,\"type\":\"result\",\"n\":1}]");
	quex_json_free(moved);
	EXPECT_EQ(quex_json_array_size(result->jsObjectsData), 2u);
	EXPECT_TRUE(log.has("Skipped wrongly formed metadata with missing or unsupported 'type' and/or 'ver' attrs"));
}

}  // namespace
