// One frame in the module tree.
//
// A MediaFrame either wraps a host frame (quex_frame, on which it holds one
// reference) or owns a data buffer of its own (host allocator memory). It
// carries the analytics' metadata as a JSON array (jsObjectsData, one owned
// reference) and a processing status. Frames travel only inside CPMediaFrame
// handles; the last handle deletes the frame, which releases what it holds.
// `picture` and `data` of a wrapped frame are borrowed from the host frame.
//
// A frame has no lock: one module at a time changes it, the one that is
// processing it. clone() and frame() may be called from any thread that holds
// a handle, one at a time.
//
// Layout is part of the engine interface (field order and widths below).
#ifndef OSTRAVINE_MEDIA_FRAME_H
#define OSTRAVINE_MEDIA_FRAME_H

#include <sys/time.h>

#include <cstdint>
#include <list>
#include <string>

#include "OstravineApi.h"
#include "c_ptr.h"

struct AVFrame;
struct quex_frame;
struct quex_json;

namespace ostravine {

class OSTRAVINE_API MediaFrame {
public:
    enum MEDIA_TYPE : int32_t {
        MEDIA_VIDEO = 0,
        MEDIA_AUDIO = 1,
        MEDIA_METADATA = 2,
    };

    enum STREAM_NUM : int32_t {
        DIGEST = 0,
        FULL = 1,
        REVIEW = 2,
        AUDIO = 10,
    };

    // Values of `status`.
    enum STATUS : int32_t {
        STATUS_NONE = 0,
        STATUS_PROCESSED = 1,
        STATUS_SKIPPED = 2,
        STATUS_RETURNED = 3,
    };

    // A frame owning `data` (host allocator memory, freed with the frame; may
    // be null).
    MediaFrame(uint8_t* data, unsigned long size, MEDIA_TYPE type, STREAM_NUM stream);
    // Wraps `frame`: adds `ref` references to it (0 takes over one the caller
    // holds); the destructor drops one.
    MediaFrame(quex_frame* frame, int ref);
    ~MediaFrame();

    MediaFrame(const MediaFrame&) = delete;
    MediaFrame& operator=(const MediaFrame&) = delete;

    // A new host frame made from the wrapped one; the caller owns its one
    // reference. Owned data blocks move to the clone (this frame keeps them
    // as borrowed). Null without a wrapped host frame or when the host gives
    // no frame.
    quex_frame* clone(bool withoutPicture);
    // Appends the metadata to the wrapped host frame's metadata slot and
    // returns the host frame, borrowed (no reference added). Null without a
    // wrapped host frame.
    quex_frame* frame();
    // Drops one reference on the wrapped host frame; the pointer stays and
    // the destructor still drops its own.
    void clean();

    // "PROCESSED", "SKIPPED" or "NONE", for log lines.
    static const char* statusText(int status);
    // "DIGEST", "FULL", "REVIEW", "AUDIO" or "?".
    static const char* streamText(int stream);

    uint8_t* data;
    uint64_t size;
    bool borrowed;
    MEDIA_TYPE media_type;
    STREAM_NUM stream_num;
    uint16_t width;
    uint16_t height;
    timeval pts;
    quex_json* jsObjectsData;
    int32_t status;
    void* producer;
    std::list<std::string> textItems;
    AVFrame* picture;
    int32_t key_frame;
    quex_frame* host_frame;
};

typedef c_ptr<MediaFrame> CPMediaFrame;

} // namespace ostravine

#endif
