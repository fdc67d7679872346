// Host frames: reference-counted frame records with five typed data slots,
// and decoded pictures as reference-counted FFmpeg frames.
#include "quex/frame.h"
#include "quex/memory.h"
#include "quex/objects.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstring>

// The frame owns objid. Each slot's kind tells the destructor how to let go of its data: free it,
// drop a reference, or leave it alone when borrowed.
struct quex_frame {
	char *objid;
	int type;
	int streamnum;
	struct timeval pts;
	int key;
	int codec;
	int delivery_policy;
	int delivery_priority;
	int source_id;
	uint64_t number;
	struct {
		void *data;
		size_t size;
		int kind;
	} slots[QUEX_FRAME_SLOTS];
};

namespace {

// Raised only once a frame is fully built and lowered in its destructor, so failed allocations
// never show in the count. Pictures are not included.
std::atomic<long> live_frames{0};

bool valid_slot(int slot) { return slot >= 0 && slot < QUEX_FRAME_SLOTS; }

// The last reference releases what the slots own.
void frame_destructor(void *obj) {
	quex_frame *frame = static_cast<quex_frame *>(obj);
	for (auto &slot : frame->slots) {
		if (!slot.data)
			continue;
		if (slot.kind == QUEX_FRAME_OWNED)
			__quex_free(slot.data, __FILE__, __LINE__, __func__);
		else if (slot.kind == QUEX_FRAME_OBJECT)
			__ao2_ref(slot.data, -1, "frame slot", __FILE__, __LINE__, __func__);
	}
	__quex_free(frame->objid, __FILE__, __LINE__, __func__);
	live_frames.fetch_sub(1);
}

// Only the picture's buffers are dropped here. The AVFrame record is the payload of the host
// object, so av_frame_free must not be used on it.
void picture_destructor(void *obj) { av_frame_unref(static_cast<AVFrame *>(obj)); }

}  // namespace

extern "C" {

quex_frame *quex_frame_alloc(const char *objid, int streamnum) {
	// The id is copied first, so the destructor never meets a frame without one. A null objid is
	// stored as an empty string.
	char *id = __quex_strdup(objid ? objid : "", __FILE__, __LINE__, __func__);
	if (!id)
		return nullptr;
	auto *frame = static_cast<quex_frame *>(
		__ao2_alloc(sizeof(quex_frame), frame_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "frame", __FILE__,
		            __LINE__, __func__));
	if (!frame) {
		// No frame exists yet, so no destructor will run and the id has to be freed by hand.
		__quex_free(id, __FILE__, __LINE__, __func__);
		return nullptr;
	}
	// The slots are not set here, so the payload must arrive zeroed: the destructor tests the data
	// pointer of each slot.
	frame->objid = id;
	frame->type = QUEX_FRAME_TYPE_VIDEO;
	frame->streamnum = streamnum;
	// -1 marks the key state as not yet set, distinct from 0 and 1.
	frame->key = -1;
	live_frames.fetch_add(1);
	return frame;
}

// The text belongs to the frame and is valid only while the caller holds a reference.
const char *quex_frame_get_objid(const quex_frame *frame) { return frame ? frame->objid : ""; }

// The plain accessors from here to quex_frame_set_number need a non-null frame and take no lock,
// so threads sharing a frame must order their own access.
int quex_frame_get_type(const quex_frame *frame) { return frame->type; }
void quex_frame_set_type(quex_frame *frame, int type) { frame->type = type; }
int quex_frame_get_streamnum(const quex_frame *frame) { return frame->streamnum; }
void quex_frame_set_streamnum(quex_frame *frame, int streamnum) { frame->streamnum = streamnum; }
struct timeval quex_frame_get_pts(const quex_frame *frame) { return frame->pts; }
void quex_frame_set_pts(quex_frame *frame, struct timeval pts) { frame->pts = pts; }
int quex_frame_is_key(const quex_frame *frame) { return frame->key; }
void quex_frame_set_key(quex_frame *frame, int key) { frame->key = key; }
int quex_frame_get_codec(const quex_frame *frame) { return frame->codec; }
void quex_frame_set_codec(quex_frame *frame, int codec) { frame->codec = codec; }
int quex_frame_get_delivery_policy(const quex_frame *frame) { return frame->delivery_policy; }
void quex_frame_set_delivery_policy(quex_frame *frame, int policy) { frame->delivery_policy = policy; }
int quex_frame_get_delivery_priority(const quex_frame *frame) { return frame->delivery_priority; }
void quex_frame_set_delivery_priority(quex_frame *frame, int priority) { frame->delivery_priority = priority; }
int quex_frame_get_source_id(const quex_frame *frame) { return frame->source_id; }
void quex_frame_set_source_id(quex_frame *frame, int source_id) { frame->source_id = source_id; }
uint64_t quex_frame_get_number(const quex_frame *frame) { return frame->number; }
void quex_frame_set_number(quex_frame *frame, uint64_t number) { frame->number = number; }

void *quex_frame_get_data2(const quex_frame *frame, int slot, size_t *size, int *kind) {
	// A bad frame or slot still fills the outputs, with size 0 and a borrowed kind, so a caller
	// that reads them finds nothing to release.
	if (!frame || !valid_slot(slot)) {
		if (size)
			*size = 0;
		if (kind)
			*kind = QUEX_FRAME_BORROWED;
		return nullptr;
	}
	if (size)
		*size = frame->slots[slot].size;
	if (kind)
		*kind = frame->slots[slot].kind;
	// No reference is taken for the caller; the data remains the slot's.
	return frame->slots[slot].data;
}

void *quex_frame_get_data(const quex_frame *frame, int slot, size_t *size) {
	return quex_frame_get_data2(frame, slot, size, nullptr);
}

int quex_frame_set_data(quex_frame *frame, int slot, void *data, size_t size, int kind) {
	// The range test relies on BORROWED being the lowest kind and OBJECT the highest. On -1 the
	// slot is unchanged and the caller keeps the data; after success, owned data or an object
	// reference is released by the frame's destructor.
	if (!frame || !valid_slot(slot) || kind < QUEX_FRAME_BORROWED || kind > QUEX_FRAME_OBJECT)
		return -1;
	frame->slots[slot].data = data;
	frame->slots[slot].size = size;
	frame->slots[slot].kind = kind;
	return 0;
}

struct AVFrame *quex_frame_picture_alloc(int width, int height, int format) {
	AVFrame *built = av_frame_alloc();
	if (!built)
		return nullptr;
	built->width = width;
	built->height = height;
	built->format = format;
	// FFmpeg works out the plane sizes from width, height and format, so these must be set first.
	// The 0 lets it choose the alignment.
	if (av_frame_get_buffer(built, 0) < 0) {
		av_frame_free(&built);
		return nullptr;
	}
	// The picture lives in a host object so that frames can share it by reference; the
	// AVFrame record is moved into the object's payload and its buffers go with it.
	auto *picture = static_cast<AVFrame *>(__ao2_alloc(sizeof(AVFrame), picture_destructor,
	                                                   AO2_ALLOC_OPT_LOCK_MUTEX, "picture", __FILE__,
	                                                   __LINE__, __func__));
	if (!picture) {
		av_frame_free(&built);
		return nullptr;
	}
	// The move leaves the source record empty, so freeing it next does not touch the picture's
	// buffers.
	av_frame_move_ref(picture, built);
	av_frame_free(&built);
	return picture;
}

long quex_frame_live_count(void) { return live_frames.load(); }

}  // extern "C"
