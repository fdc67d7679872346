// Media frames and frame handles: wrapping and cloning host frames, merging
// metadata into the metadata slot, and the shared reference count.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "MediaFrame.h"
#include "c_ptr.h"
#include "fw_test_util.h"
#include "quex/frame.h"
#include "quex/json.h"
#include "quex/memory.h"
#include "quex/objects.h"

namespace {

using fwtest::LogCapture;
using ostravine::c_ptr;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

// Copies the text, NUL included, into a block from quex_malloc, so that a slot marked
// QUEX_FRAME_OWNED can take it over and the fixture's block count covers it. The result is not
// checked for null, so call it only while no allocation failure is armed.
char* hostText(const char* text) {
	char* block = static_cast<char*>(quex_malloc(strlen(text) + 1));
	strcpy(block, text);
	return block;
}

// A parse failure is reported with its text but does not stop the test; the caller then gets null.
// The tests hand the result to jsObjectsData, and the media frame releases it.
quex_json* json(const char* text) {
	quex_json* value = quex_json_load_string(text, nullptr);
	EXPECT_NE(value, nullptr) << text;
	return value;
}

// The string is built from the size the slot reports, not up to the NUL, so a wrong stored size
// shows up in the comparison. An empty slot gives "". The kind pointer goes straight to the host
// call and may be null.
std::string slotText(quex_frame* frame, int slot, size_t* size = nullptr, int* kind = nullptr) {
	size_t n = 0;
	const char* data = static_cast<const char*>(quex_frame_get_data2(frame, slot, &n, kind));
	if (size)
		*size = n;
	return data ? std::string(data, n) : std::string();
}

// Counts of host objects alive before a test; each test must come back to them.
class MediaFrameTest : public ::testing::Test {
protected:
	// Baselines rather than zeros: a test is judged only by what it leaves behind itself.
	void SetUp() override {
		frames_ = quex_frame_live_count();
		objects_ = quex_ao2_live_objects();
		blocks_ = quex_memory_live_blocks();
	}
	// Failure injection is switched off first, so a body that left it armed cannot make
	// allocations fail in the next test.
	void TearDown() override {
		quex_memory_fail_after(-1);
		EXPECT_EQ(quex_frame_live_count(), frames_) << "host frames leaked";
		EXPECT_EQ(quex_ao2_live_objects(), objects_) << "host objects leaked";
		EXPECT_EQ(quex_memory_live_blocks(), blocks_) << "host blocks leaked";
	}

private:
	long frames_ = 0, objects_ = 0, blocks_ = 0;
};

TEST_F(MediaFrameTest, BufferFrame) {
	{
		MediaFrame owned(reinterpret_cast<uint8_t*>(quex_malloc(16)), 16, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL);
		EXPECT_EQ(owned.key_frame, -1);
		EXPECT_EQ(owned.host_frame, nullptr);
		EXPECT_FALSE(owned.borrowed);
		EXPECT_EQ(owned.size, 16u);
		EXPECT_EQ(owned.status, 0);
		// No host frame: neither call reaches the host.
		EXPECT_EQ(owned.clone(true), nullptr);
		EXPECT_EQ(owned.frame(), nullptr);
		// Pending metadata would call for a merge, but without a host frame the result must still
		// be null.
		owned.jsObjectsData = json("[1]");
		EXPECT_EQ(owned.frame(), nullptr);
	}  // the destructor frees the buffer and the metadata
	// A null buffer of size 0 is a valid frame too, and its destructor must cope with having
	// nothing to free.
	MediaFrame empty(nullptr, 0, MediaFrame::MEDIA_METADATA, MediaFrame::REVIEW);
	EXPECT_EQ(empty.stream_num, MediaFrame::REVIEW);
}

// The constructor's second argument decides about the reference: with 1 the wrapper adds its own
// and gives it back, with 0 it consumes the caller's. The test wraps the same host frame once each
// way, so it has nothing to release at the end.
TEST_F(MediaFrameTest, WrapsAHostFrame) {
	quex_frame* host = quex_frame_alloc("1a2b", QUEX_STREAM_REVIEW);
	quex_frame_set_type(host, QUEX_FRAME_TYPE_METADATA);
	quex_frame_set_pts(host, timeval{100, 250});
	quex_frame_set_key(host, 1);
	char* payload = hostText("payload");
	quex_frame_set_data(host, QUEX_FRAME_SLOT_DATA, payload, 7, QUEX_FRAME_OWNED);
	{
		MediaFrame wrapped(host, 1);
		EXPECT_TRUE(wrapped.borrowed);
		EXPECT_EQ(wrapped.media_type, MediaFrame::MEDIA_METADATA);
		EXPECT_EQ(wrapped.stream_num, MediaFrame::REVIEW);
		EXPECT_EQ(wrapped.pts.tv_sec, 100);
		EXPECT_EQ(wrapped.pts.tv_usec, 250);
		EXPECT_EQ(wrapped.key_frame, 1);
		// The wrapper must point at the slot's own block, not at a copy, which is why the pointer
		// itself is compared.
		EXPECT_EQ(wrapped.data, reinterpret_cast<uint8_t*>(payload));
		EXPECT_EQ(wrapped.size, 7u);
		EXPECT_EQ(wrapped.picture, nullptr);
		EXPECT_EQ(wrapped.width, 0);
		EXPECT_EQ(wrapped.height, 0);
		EXPECT_EQ(wrapped.host_frame, host);
	}
	// ao2_ref returns the count before the change, so a change of 0 just reads it. The 1 is the
	// reference from quex_frame_alloc, which the second wrapper will consume.
	EXPECT_EQ(ao2_ref(host, 0), 1) << "the wrapper gave back its own reference";

	AVFrame* picture = quex_frame_picture_alloc(64, 48, 0);
	ASSERT_NE(picture, nullptr);
	// With QUEX_FRAME_OBJECT the slot takes over the test's reference on the picture, so the test
	// does not release it. Width and height of the next wrapper come from this picture; without
	// one they were 0.
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
	{
		MediaFrame wrapped(host, 0);  // takes over our reference
		EXPECT_EQ(wrapped.picture, picture);
		EXPECT_EQ(wrapped.width, 64);
		EXPECT_EQ(wrapped.height, 48);
	}  // ... and drops it: the host frame is gone
}

TEST_F(MediaFrameTest, CloneMovesOwnedBlocksAndSharesObjects) {
	quex_frame* host = quex_frame_alloc("cafe", QUEX_STREAM_FULL);
	quex_frame_set_type(host, QUEX_FRAME_TYPE_METADATA);
	quex_frame_set_pts(host, timeval{7, 8});
	quex_frame_set_codec(host, 27);
	quex_frame_set_delivery_policy(host, 3);
	quex_frame_set_delivery_priority(host, 4);
	quex_frame_set_source_id(host, 5);
	quex_frame_set_number(host, 99);
	// Set to 0 here and to 1 on the media frame below, so a 1 in the clone can only have come from
	// the media frame.
	quex_frame_set_key(host, 0);
	char* payload = hostText("abc");
	// Static storage, because the host frame and its clones keep just the pointer and none of them
	// frees it.
	static char borrowedText[] = "borrowed";
	AVFrame* picture = quex_frame_picture_alloc(32, 16, 0);
	quex_frame_set_data(host, QUEX_FRAME_SLOT_DATA, payload, 3, QUEX_FRAME_OWNED);
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
	quex_frame_set_data(host, 2, borrowedText, 8, QUEX_FRAME_BORROWED);

	// The media frame now owns the only reference on the host frame; the raw pointer stays usable
	// as long as the handle lives.
	CPMediaFrame frame(new MediaFrame(host, 0));
	frame->key_frame = 1;  // the clone's key flag comes from the media frame

	// The order of the passes matters. The owned data block can move only once, so its change of
	// owner is checked in the first pass, and releasing that clone ends the block. The second pass
	// therefore looks only at the picture.
	for (bool withoutPicture : {true, false}) {
		quex_frame* copy = frame->clone(withoutPicture);
		ASSERT_NE(copy, nullptr);
		EXPECT_STREQ(quex_frame_get_objid(copy), "cafe");
		EXPECT_EQ(quex_frame_get_streamnum(copy), QUEX_STREAM_FULL);
		EXPECT_EQ(quex_frame_get_type(copy), QUEX_FRAME_TYPE_VIDEO) << "media type is not copied";
		EXPECT_EQ(quex_frame_get_pts(copy).tv_sec, 7);
		EXPECT_EQ(quex_frame_get_codec(copy), 27);
		EXPECT_EQ(quex_frame_get_delivery_policy(copy), 3);
		EXPECT_EQ(quex_frame_get_delivery_priority(copy), 4);
		EXPECT_EQ(quex_frame_get_source_id(copy), 5);
		EXPECT_EQ(quex_frame_get_number(copy), 99u);
		EXPECT_EQ(quex_frame_is_key(copy), 1);

		int kind = -1;
		EXPECT_EQ(quex_frame_get_data2(copy, 2, nullptr, &kind), borrowedText);
		EXPECT_EQ(kind, QUEX_FRAME_BORROWED);
		EXPECT_EQ(quex_frame_get_data2(host, QUEX_FRAME_SLOT_PICTURE, nullptr, &kind), picture)
			<< "the source's picture stays";
		void* copiedPicture = quex_frame_get_data2(copy, QUEX_FRAME_SLOT_PICTURE, nullptr, &kind);
		if (withoutPicture) {
			// An absent slot reports null together with kind BORROWED, so the kind alone does not
			// tell whether a slot is filled.
			EXPECT_EQ(copiedPicture, nullptr);
			EXPECT_EQ(kind, QUEX_FRAME_BORROWED);
			// The first clone takes the owned data block; the source keeps it borrowed.
			EXPECT_EQ(quex_frame_get_data2(copy, QUEX_FRAME_SLOT_DATA, nullptr, &kind), payload);
			EXPECT_EQ(kind, QUEX_FRAME_OWNED);
			EXPECT_EQ(quex_frame_get_data2(host, QUEX_FRAME_SLOT_DATA, nullptr, &kind), payload);
			EXPECT_EQ(kind, QUEX_FRAME_BORROWED);
		} else {
			EXPECT_EQ(copiedPicture, picture);
			EXPECT_EQ(kind, QUEX_FRAME_OBJECT);
			// One reference belongs to the source's slot and one to the clone's. Unlike the owned
			// block, an object is shared, so both frames can hold it at once.
			EXPECT_EQ(ao2_ref(picture, 0), 2) << "the clone holds its own reference";
		}
		ao2_ref(copy, -1);
	}
	// The first clone freed the payload with it: the source only borrowed it.
	quex_frame_set_data(host, QUEX_FRAME_SLOT_DATA, nullptr, 0, QUEX_FRAME_BORROWED);
}

// One row of the merge table. `calls` is how often frame() runs on the same media frame; the
// metadata is not used up by a merge, so two calls append it twice. `warns` tells whether the
// malformed-JSON line must appear.
struct MergeCase {
	const char* name;
	const char* slot;   // null: empty slot
	int kind;
	const char* metadata;
	int calls;
	const char* expected;
	bool warns;
};

// Slot "[1]" with metadata "[2]" gives "[1,2]". A slot that is not a closed array, such as "[1",
// is dropped with a warning and the metadata takes its place, while metadata that is not an array
// leaves the slot's text alone. Whatever kind the slot had, it ends up as an owned, NUL-terminated
// block.
TEST_F(MediaFrameTest, FrameMergesMetadataIntoTheSlot) {
	// A writable array, so that a merge done in place would show as changed text in the check
	// after each case.
	static char foreign[] = "[1]";
	const MergeCase cases[] = {
		{"empty slot", nullptr, QUEX_FRAME_OWNED, "[1]", 1, "[1]", false},
		{"append", "[1]", QUEX_FRAME_OWNED, "[2]", 1, "[1,2]", false},
		{"append objects", "[{\"a\":1}]", QUEX_FRAME_OWNED, "[{\"b\":2},3]", 1, "[{\"a\":1},{\"b\":2},3]", false},
		{"twice appends twice", "[1]", QUEX_FRAME_OWNED, "[\"x\"]", 2, "[1,\"x\",\"x\"]", false},
		{"metadata not an array", "[1]", QUEX_FRAME_OWNED, "{\"a\":1}", 1, "[1]", true},
		{"slot not closed", "[1", QUEX_FRAME_OWNED, "[2]", 1, "[2]", true},
		{"empty slot array", "[]", QUEX_FRAME_OWNED, "[2]", 1, "[2]", false},
		{"empty metadata array", "[1]", QUEX_FRAME_OWNED, "[]", 1, "[1]", false},
		{"both empty", nullptr, QUEX_FRAME_OWNED, "[]", 1, "[]", false},
		{"borrowed slot", foreign, QUEX_FRAME_BORROWED, "[2]", 1, "[1,2]", false},
		{"object slot", "[1]", QUEX_FRAME_OBJECT, "[2]", 1, "[1,2]", false},
		{"object slot replaced", "[1", QUEX_FRAME_OBJECT, "[2]", 1, "[2]", true},
	};
	for (const MergeCase& c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		quex_frame* host = quex_frame_alloc("0abc", QUEX_STREAM_FULL);
		void* object = nullptr;  // for a slot holding a host object: our own reference
		if (c.slot) {
			void* block = const_cast<char*>(c.slot);
			if (c.kind == QUEX_FRAME_OWNED) {
				block = hostText(c.slot);
			} else if (c.kind == QUEX_FRAME_OBJECT) {
				// The slot takes the reference from ao2_alloc. The extra one keeps the object
				// alive after the merge has replaced it, so its count can still be read.
				object = block = ao2_alloc(strlen(c.slot) + 1, nullptr);
				strcpy(static_cast<char*>(block), c.slot);
				ao2_ref(object, +1);
			}
			quex_frame_set_data(host, QUEX_FRAME_SLOT_METADATA, block, strlen(c.slot), c.kind);
		}
		{
			// The host frame dies with this handle, so each look at the slot has to stay inside
			// the block.
			CPMediaFrame frame(new MediaFrame(host, 0));
			frame->jsObjectsData = json(c.metadata);
			for (int i = 0; i < c.calls; ++i)
				EXPECT_EQ(frame->frame(), host);
			size_t size = 0;
			int kind = -1;
			std::string text = slotText(host, QUEX_FRAME_SLOT_METADATA, &size, &kind);
			EXPECT_EQ(text, c.expected);
			// The stored size leaves out the terminator: "[1,2]" has size 5, and the NUL sits at
			// index 5 of the block.
			EXPECT_EQ(size, strlen(c.expected));
			EXPECT_EQ(kind, QUEX_FRAME_OWNED);
			const char* raw = static_cast<const char*>(quex_frame_get_data(host, QUEX_FRAME_SLOT_METADATA, nullptr));
			EXPECT_EQ(raw[size], '\0') << "NUL-terminated";
			quex_json* parsed = quex_json_load_string(raw, nullptr);
			EXPECT_TRUE(quex_json_is_array(parsed)) << text;
			quex_json_unref(parsed);
			EXPECT_EQ(log.has("[0abc] wrongly formed json"), c.warns) << log.text();
		}
		EXPECT_STREQ(foreign, "[1]") << "a block the frame does not own is left as it was";
		if (object) {
			// The value returned is the count before the drop: 1 means the slot's reference is
			// already gone, and this call gives up the last one.
			EXPECT_EQ(ao2_ref(object, -1), 1) << "the frame let go of its reference on the old object";
		}
	}
}

// Whatever allocation fails during a merge, the slot keeps a valid array.
TEST_F(MediaFrameTest, FrameSurvivesAllocationFailures) {
	// Each round lets the failure strike at a later allocation, so the early rounds break
	// different steps of the merge.
	for (long allowed = 0; allowed < 12; ++allowed) {
		SCOPED_TRACE(allowed);
		quex_frame* host = quex_frame_alloc("0abc", QUEX_STREAM_FULL);
		quex_frame_set_data(host, QUEX_FRAME_SLOT_METADATA, hostText("[1]"), 3, QUEX_FRAME_OWNED);
		{
			CPMediaFrame frame(new MediaFrame(host, 0));
			// Host frame, slot text and metadata are all built before the failure is armed, so it
			// can hit only the work of frame().
			frame->jsObjectsData = json("[2,3]");
			LogCapture log;
			quex_memory_fail_after(allowed);
			frame->frame();
			quex_memory_fail_after(-1);
			std::string text = slotText(host, QUEX_FRAME_SLOT_METADATA);
			// Both results are whole arrays: the old one untouched or the full merge. A half-done
			// "[1,2]" would fail here.
			EXPECT_TRUE(text == "[1]" || text == "[1,2,3]") << text;
		}
	}
}

// The deletion count lives outside the node, since it is read after the node is gone; it must be
// declared before the handles. The child handle lets one node own another, so that deleting the
// outer one also gives up the inner share.
struct Node {
	explicit Node(std::atomic<int>& deleted) : deleted_(deleted) {}
	~Node() { ++deleted_; }
	c_ptr<Node> child;
	std::atomic<int>& deleted_;
};

// Even a null handle has a counter and a mutex and counts itself, so copies of it share a count
// like those of a real object. A moved-from handle differs: its counter is null and its count is
// 0.
TEST(FrameHandle, NullHandleHasItsCounter) {
	c_ptr<Node> none;
	EXPECT_TRUE(none.isNull());
	ASSERT_NE(none.counter, nullptr);
	ASSERT_NE(none.mutex, nullptr);
	EXPECT_EQ(none.count(), 1);
	{
		c_ptr<Node> copy(none);
		EXPECT_EQ(none.count(), 2);
		EXPECT_EQ(copy.counter, none.counter);
	}
	EXPECT_EQ(none.count(), 1);
}

TEST(FrameHandle, AssignmentKeepsCountsRight) {
	std::atomic<int> deleted{0};
	c_ptr<Node> a(new Node(deleted));
	c_ptr<Node> alias(a);
	a = a;
	EXPECT_EQ(a.count(), 2);
	a = alias;  // a copy of itself
	EXPECT_EQ(a.count(), 2);

	c_ptr<Node> b(new Node(deleted));
	// `alias` leaves the first node to `a` alone and joins `b`, hence counts 1 and 2. When `a`
	// follows, the first node is deleted and the second has three shares.
	alias = b;
	EXPECT_EQ(a.count(), 1);
	EXPECT_EQ(b.count(), 2);
	a = b;  // the last share of the first node goes
	EXPECT_EQ(deleted, 1);
	EXPECT_EQ(b.count(), 3);

	// A move passes the share on without changing the total: `a`, `b` and `moved` still make 3.
	c_ptr<Node> moved(std::move(alias));
	EXPECT_EQ(alias.counter, nullptr);
	EXPECT_EQ(alias.count(), 0);
	EXPECT_EQ(b.count(), 3);
}

// The new share is taken before the old one is given up: here the source
// lives inside the object that the assignment releases.
TEST(FrameHandle, AssignFromInsideTheReleasedObject) {
	std::atomic<int> deleted{0};
	c_ptr<Node> head(new Node(deleted));
	head->child = c_ptr<Node>(new Node(deleted));
	// Releasing the first node also destroys its child handle, which is the source here. The
	// second node survives with one share, the one `head` took.
	head = head->child;
	EXPECT_EQ(deleted, 1);
	ASSERT_FALSE(head.isNull());
	EXPECT_EQ(head.count(), 1);
	head->child = c_ptr<Node>(new Node(deleted));
	// The same with a move: the second node goes, making two deletions, and the third remains with
	// `head` as its only owner.
	head = std::move(head->child);
	EXPECT_EQ(deleted, 2);
	EXPECT_EQ(head.count(), 1);
}

TEST(FrameHandle, CopiesFromManyThreads) {
	std::atomic<int> deleted{0};
	c_ptr<Node> shared(new Node(deleted));
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		// The handle is captured by reference, so all four threads copy the very same one and
		// contend for its count. Each keeps up to 8 copies, so shares are taken and dropped in
		// overlapping order.
		threads.emplace_back([&shared] {
			std::vector<c_ptr<Node>> held;
			for (int i = 0; i < 20000; ++i) {
				held.push_back(shared);
				if (held.size() > 8)
					held.erase(held.begin());
				c_ptr<Node> other;
				other = held.back();
			}
		});
	}
	for (auto& thread : threads)
		thread.join();
	// A lost increment or decrement would leave a count other than 1, or would have deleted the
	// node early.
	EXPECT_EQ(shared.count(), 1);
	EXPECT_EQ(deleted, 0);
	// Gives up the last share by hand; the handle is null afterwards.
	shared.Release();
	EXPECT_EQ(deleted, 1);
	EXPECT_TRUE(shared.isNull());
}

}  // namespace
