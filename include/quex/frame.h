/*
 * Host frames: one media frame of a camera channel as the host hands it to
 * its frame processors.
 *
 * A quex_frame is a reference-counted host object (__ao2_ref adds and drops
 * references); quex_frame_alloc returns a frame holding one reference for
 * the caller, and the last reference frees it with what its data slots own.
 * A frame carries an object id (the channel's camera id in hexadecimal), a
 * media type, a stream number, a time stamp, a key flag, codec, delivery
 * policy and priority, source id and frame number, and five data slots.
 *
 * Data slots 0..4 each carry a pointer, a size and a kind:
 *   QUEX_FRAME_BORROWED (0) - the frame neither owns nor frees it;
 *   QUEX_FRAME_OWNED    (1) - a block of the host allocator, freed with the
 *                             frame (__quex_free);
 *   QUEX_FRAME_OBJECT   (2) - a reference-counted host object on which the
 *                             frame holds one reference.
 * quex_frame_set_data replaces a slot without releasing what it held.
 * Slot 0 is the frame's data, slot 1 the decoded picture (an FFmpeg AVFrame
 * that is itself a host object, see quex_frame_picture_alloc), slot 3 the
 * metadata text (a NUL-terminated JSON array, size without the NUL); slots
 * 2 and 4 are free for the host's own use.
 *
 * Accessors return values or borrowed pointers valid while the caller holds
 * a reference. One frame is changed by one thread at a time; references may
 * be taken and dropped from any thread.
 */
#ifndef QUEX_FRAME_H
#define QUEX_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

typedef struct quex_frame quex_frame;

enum quex_frame_slot_kind {
	QUEX_FRAME_BORROWED = 0,
	QUEX_FRAME_OWNED = 1,
	QUEX_FRAME_OBJECT = 2,
};

enum {
	QUEX_FRAME_SLOTS = 5,
	QUEX_FRAME_SLOT_DATA = 0,
	QUEX_FRAME_SLOT_PICTURE = 1,
	QUEX_FRAME_SLOT_METADATA = 3,
};

/* Media types and stream numbers as the host uses them. */
enum {
	QUEX_FRAME_TYPE_VIDEO = 0,
	QUEX_FRAME_TYPE_AUDIO = 1,
	QUEX_FRAME_TYPE_METADATA = 2,
};
enum {
	QUEX_STREAM_DIGEST = 0,
	QUEX_STREAM_FULL = 1,
	QUEX_STREAM_REVIEW = 2,
	QUEX_STREAM_AUDIO = 10,
};

/*
 * A new frame of the given object id (copied; null is taken as "") and
 * stream: media type video, time stamp 0, key flag -1 (unknown), empty
 * slots. The caller holds its one reference. Null when memory runs out.
 */
quex_frame *quex_frame_alloc(const char *objid, int streamnum);

/* Borrowed text, valid while the frame lives. */
const char *quex_frame_get_objid(const quex_frame *frame);

int quex_frame_get_type(const quex_frame *frame);
void quex_frame_set_type(quex_frame *frame, int type);
int quex_frame_get_streamnum(const quex_frame *frame);
void quex_frame_set_streamnum(quex_frame *frame, int streamnum);
struct timeval quex_frame_get_pts(const quex_frame *frame);
void quex_frame_set_pts(quex_frame *frame, struct timeval pts);
/* 1 key frame, 0 not, -1 when the frame says nothing. */
int quex_frame_is_key(const quex_frame *frame);
void quex_frame_set_key(quex_frame *frame, int key);
int quex_frame_get_codec(const quex_frame *frame);
void quex_frame_set_codec(quex_frame *frame, int codec);
int quex_frame_get_delivery_policy(const quex_frame *frame);
void quex_frame_set_delivery_policy(quex_frame *frame, int policy);
int quex_frame_get_delivery_priority(const quex_frame *frame);
void quex_frame_set_delivery_priority(quex_frame *frame, int priority);
int quex_frame_get_source_id(const quex_frame *frame);
void quex_frame_set_source_id(quex_frame *frame, int source_id);
uint64_t quex_frame_get_number(const quex_frame *frame);
void quex_frame_set_number(quex_frame *frame, uint64_t number);

/*
 * The pointer of data slot `slot` (borrowed), its size in *size when size is
 * not null. Null and size 0 for an empty slot or a slot number out of range.
 */
void *quex_frame_get_data(const quex_frame *frame, int slot, size_t *size);
/* The same, with the slot's kind in *kind when kind is not null. */
void *quex_frame_get_data2(const quex_frame *frame, int slot, size_t *size, int *kind);
/*
 * Replaces slot `slot` with (data, size, kind) without releasing what it
 * held; from now on the frame owns what the kind says. 0, or -1 for a slot
 * number or kind out of range (nothing changed, nothing taken over).
 */
int quex_frame_set_data(quex_frame *frame, int slot, void *data, size_t size, int kind);

/*
 * A decoded picture as a host object: an FFmpeg AVFrame with buffers for
 * width x height in the given pixel format (an AVPixelFormat value), freed
 * with its last reference. The caller holds one reference; store it in slot
 * 1 with kind QUEX_FRAME_OBJECT to hand it to a frame. Null on failure.
 */
struct AVFrame *quex_frame_picture_alloc(int width, int height, int format);

/* Number of frames alive in the process, for leak checks. */
long quex_frame_live_count(void);

#ifdef __cplusplus
}
#endif

#endif
