// MediaFrame: wrapping host frames, cloning them and merging metadata into
// their metadata slot.
#include "MediaFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>

#include "FwLog.h"
#include "quex/frame.h"
#include "quex/json.h"
#include "quex/memory.h"
#include "quex/objects.h"

namespace ostravine {

namespace {

// True for the text of an array without elements ("[]", "[ ]").
bool isEmptyArrayText(const char* text, size_t length) {
    if (length < 2 || text[0] != '[')
        return false;
    // The scan is bound by length and needs no terminator. "[ ]" is found empty at index 2, "[1]"
    // is rejected at index 1, and an array that never closes does not count as empty.
    for (size_t i = 1; i < length; ++i) {
        char c = text[i];
        if (c == ']')
            return true;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return false;
}

} // namespace

// The frame takes over data: without a host frame and with borrowed false, the destructor releases
// it through FW_FREE, so the block has to come from the host's allocator. clone and frame return
// null for a frame built this way.
MediaFrame::MediaFrame(uint8_t* data, unsigned long size, MEDIA_TYPE type, STREAM_NUM stream)
    : data(data),
      size(size),
      borrowed(false),
      media_type(type),
      stream_num(stream),
      width(0),
      height(0),
      pts{0, 0},
      jsObjectsData(nullptr),
      status(0),
      producer(nullptr),
      picture(nullptr),
      key_frame(-1),
      host_frame(nullptr) {}

// Wraps a host frame, whose slots keep the data and the picture; the pointers here are valid only
// as long as that frame is. The destructor drops one reference whatever ref was. With ref 0 the
// wrapper therefore uses up the caller's reference, while with ref 1 a count of 3 goes to 4 and
// returns to 3 at the end.
MediaFrame::MediaFrame(quex_frame* frame, int ref)
    : data(nullptr),
      size(0),
      borrowed(true),
      media_type(MEDIA_VIDEO),
      stream_num(DIGEST),
      width(0),
      height(0),
      pts{0, 0},
      jsObjectsData(nullptr),
      status(0),
      producer(nullptr),
      picture(nullptr),
      key_frame(-1),
      host_frame(nullptr) {
    pts = quex_frame_get_pts(frame);
    media_type = static_cast<MEDIA_TYPE>(quex_frame_get_type(frame));
    stream_num = static_cast<STREAM_NUM>(quex_frame_get_streamnum(frame));
    size_t dataSize = 0;
    data = static_cast<uint8_t*>(quex_frame_get_data(frame, QUEX_FRAME_SLOT_DATA, &dataSize));
    size = dataSize;
    picture = static_cast<AVFrame*>(quex_frame_get_data(frame, QUEX_FRAME_SLOT_PICTURE, nullptr));
    key_frame = quex_frame_is_key(frame);
    // Without a picture, as for audio, width and height stay 0.
    if (picture) {
        width = static_cast<uint16_t>(picture->width);
        height = static_cast<uint16_t>(picture->height);
    }
    if (ref != 0)
        __ao2_ref(frame, ref, "", __FILE_NAME__, __LINE__, __func__);
    host_frame = frame;
}

MediaFrame::~MediaFrame() {
    quex_json_unref(jsObjectsData);
    // The host frame's data goes with its last reference, so data is freed here only when there is
    // no host frame.
    if (host_frame)
        __ao2_ref(host_frame, -1, "", __FILE_NAME__, __LINE__, __func__);
    else if (data && !borrowed)
        FW_FREE(data);
}

void MediaFrame::clean() {
    if (host_frame)
        __ao2_ref(host_frame, -1, "", __FILE_NAME__, __LINE__, __func__);
}

// Builds a second host frame with the same properties and shares the slot contents by kind instead
// of copying bytes. Metadata still waiting in jsObjectsData is not carried over; only what frame
// has already merged into the slot is.
quex_frame* MediaFrame::clone(bool withoutPicture) {
    if (!host_frame)
        return nullptr;
    quex_frame* copy = quex_frame_alloc(quex_frame_get_objid(host_frame), quex_frame_get_streamnum(host_frame));
    if (!copy)
        return nullptr;
    quex_frame_set_codec(copy, quex_frame_get_codec(host_frame));
    quex_frame_set_pts(copy, quex_frame_get_pts(host_frame));
    quex_frame_set_delivery_policy(copy, quex_frame_get_delivery_policy(host_frame));
    quex_frame_set_delivery_priority(copy, quex_frame_get_delivery_priority(host_frame));
    quex_frame_set_source_id(copy, quex_frame_get_source_id(host_frame));
    quex_frame_set_number(copy, quex_frame_get_number(host_frame));
    // The key flag comes from this wrapper's field, so a change made to key_frame after
    // construction reaches the copy.
    quex_frame_set_key(copy, key_frame);
    for (int slot = 0; slot < QUEX_FRAME_SLOTS; ++slot) {
        // The copy gets an empty slot, and the original keeps its picture and its hold on it.
        if (slot == QUEX_FRAME_SLOT_PICTURE && withoutPicture) {
            quex_frame_set_data(copy, slot, nullptr, 0, QUEX_FRAME_BORROWED);
            continue;
        }
        size_t slotSize = 0;
        int kind = QUEX_FRAME_BORROWED;
        void* pointer = quex_frame_get_data2(host_frame, slot, &slotSize, &kind);
        // A block can have one owner only, or it would be freed twice. Ownership moves to the copy
        // and the original keeps the same pointer as borrowed, so its slot is valid only while the
        // copy keeps the block.
        if (kind == QUEX_FRAME_OWNED) {
            quex_frame_set_data(copy, slot, pointer, slotSize, QUEX_FRAME_OWNED);
            quex_frame_set_data(host_frame, slot, pointer, slotSize, QUEX_FRAME_BORROWED);
        } else if (kind == QUEX_FRAME_OBJECT) {
            // Both frames hold the object from here on, so the copy needs a reference of its own.
            if (pointer)
                __ao2_ref(pointer, +1, "", __FILE_NAME__, __LINE__, __func__);
            quex_frame_set_data(copy, slot, pointer, slotSize, QUEX_FRAME_OBJECT);
        } else {
            quex_frame_set_data(copy, slot, pointer, slotSize, kind);
        }
    }
    return copy;
}

namespace {

// Lets go of what a metadata slot held once the slot points elsewhere: a
// block the frame owned is freed, a reference the frame held is dropped, a
// borrowed block stays with its owner.
void releaseSlotContent(void* content, int kind) {
    if (!content)
        return;
    if (kind == QUEX_FRAME_OWNED)
        FW_FREE(content);
    else if (kind == QUEX_FRAME_OBJECT)
        __ao2_ref(content, -1, "", __FILE_NAME__, __LINE__, __func__);
}

} // namespace

// Merges the collected metadata into the host frame's metadata slot and returns that frame without
// adding a reference. A failed merge still returns the frame, with its slot as it was.
// jsObjectsData stays set, so a further call appends the same elements again.
quex_frame* MediaFrame::frame() {
    if (!host_frame)
        return nullptr;
    if (!jsObjectsData)
        return host_frame;
    char* text = quex_json_dump_string_format(jsObjectsData, 0);
    if (!text || text[0] != '[') {
        if (text)
            quex_json_free(text);
        FW_WARNING("[%s] wrongly formed json\n", quex_frame_get_objid(host_frame));
        return host_frame;
    }
    const size_t textLength = strlen(text);

    size_t slotSize = 0;
    int kind = QUEX_FRAME_BORROWED;
    char* slot = static_cast<char*>(quex_frame_get_data2(host_frame, QUEX_FRAME_SLOT_METADATA, &slotSize, &kind));
    // The slot is pointed at the new block before the old content is released, so the frame never
    // refers to freed memory. The length leaves out the terminating NUL.
    auto replaceSlot = [&](char* content, size_t length) {
        quex_frame_set_data(host_frame, QUEX_FRAME_SLOT_METADATA, content, length, QUEX_FRAME_OWNED);
        releaseSlotContent(slot, kind);
    };

    if (slotSize == 0 || !slot) {
        replaceSlot(text, textLength);
        return host_frame;
    }
    // The joint needs the closing bracket as the very last counted byte. A slot such as "[1] "
    // with a trailing space fails this test, and its old content is replaced, not merged.
    if (slot[slotSize - 1] != ']') {
        FW_WARNING("[%s] wrongly formed json\n", quex_frame_get_objid(host_frame));
        replaceSlot(text, textLength);
        return host_frame;
    }
    // Appending an empty array changes nothing; replacing an empty one avoids
    // a stray comma.
    if (isEmptyArrayText(text, textLength)) {
        quex_json_free(text);
        return host_frame;
    }
    if (isEmptyArrayText(slot, slotSize)) {
        replaceSlot(text, textLength);
        return host_frame;
    }

    // The merged text: the slot's elements, a comma, the metadata's elements.
    // Only a block the frame owns is grown in place; anything else stays
    // with its owner and the merge goes to a new block.
    const size_t mergedSize = slotSize + textLength;
    const bool owned = kind == QUEX_FRAME_OWNED;
    char* merged = owned ? static_cast<char*>(FW_REALLOC(slot, mergedSize))
                         : static_cast<char*>(FW_MALLOC(mergedSize));
    if (!merged) {
        // The old block is untouched and stays in the slot.
        FW_ERROR("[%s] no memory to merge metadata\n", quex_frame_get_objid(host_frame));
        quex_json_free(text);
        return host_frame;
    }
    if (!owned)
        memcpy(merged, slot, slotSize);
    // With "[1,2]" in the slot (5 bytes) and "[3]" to add (3 bytes), mergedSize is 8. The bracket
    // at index 4 becomes a comma, and "3]" with its NUL fills indexes 5 to 7, giving "[1,2,3]"
    // with a stored length of 7.
    merged[slotSize - 1] = ',';
    memcpy(merged + slotSize, text + 1, textLength);  // with the NUL
    quex_json_free(text);
    // FW_REALLOC has already used up the old block, so replaceSlot, which would release it again,
    // must not run here. In the other case the old content was only copied, and replaceSlot drops
    // the frame's reference to it if it held one.
    if (owned) {
        quex_frame_set_data(host_frame, QUEX_FRAME_SLOT_METADATA, merged, mergedSize - 1, QUEX_FRAME_OWNED);
    } else {
        replaceSlot(merged, mergedSize - 1);
    }
    return host_frame;
}

// Returns string literals, which the caller must not free; a status without a case of its own
// reads as "NONE".
const char* MediaFrame::statusText(int status) {
    switch (status) {
    case STATUS_PROCESSED:
        return "PROCESSED";
    case STATUS_SKIPPED:
        return "SKIPPED";
    default:
        return "NONE";
    }
}

const char* MediaFrame::streamText(int stream) {
    switch (stream) {
    case DIGEST:
        return "DIGEST";
    case FULL:
        return "FULL";
    case REVIEW:
        return "REVIEW";
    case AUDIO:
        return "AUDIO";
    default:
        return "?";
    }
}

} // namespace ostravine
