// AnalyzerContainer, the container thread's work on each frame: the hand-off
// to every ready analyzer of the frame's stream (pictures converted per
// analyzer through the cache of scalers), the collection of one result per
// hand-off from the collecting module, the merge of the results onto the
// frame, the real-time check that stops an analyzer that cannot keep up, and
// the retries that bring analyzers out of service back.
//
// Threads: everything here runs on the container thread, except stop (any
// thread). The child lock is held for the hand-off walk, the real-time walk
// and the bookkeeping of a retry; never while results are awaited and never
// while an analyzer restarts, so that the host's frame thread (which takes
// that lock in pushFrame) waits for neither. The converted pictures belong to
// scalers_ (and morePictures_) and are lent to each analyzer until the
// container has taken its result for them; so is the frame's record.
#include "AnalyzerContainer.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerClock.h"
#include "FwLog.h"
#include "ResultCollector.h"
#include "json_helpers.h"

namespace ostravine {

namespace {

const char k_slow_reason[] = "Analyzer stopped due to insufficient resources. Free up resources or reduce it's fps";

// A whole number of at least `least` from the environment variable, read by
// the caller once; `fallback` when it is absent or not such a number.
long settingNumber(const char* name, long fallback, long least) {
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (*end != '\0' || value < least || value == LONG_MAX)
        return fallback;
    return value;
}

// The framework keeps a module's thread id and queue lock to its own class
// tree. The hand-off needs both of its analyzers: results are told apart by
// the thread that delivered them, and the status of a hand-off is read before
// the analyzer's thread may take the frame. Pointers to the two members,
// which a derived class may form, reach them without changing the classes
// that engine libraries bind to.
struct FrameworkAccess : Module {
    static pthread_t threadOf(Module* module) { return module->*(&FrameworkAccess::tid_); }
    static Mutex& queueLockOf(Module* module) { return module->*(&FrameworkAccess::queueCond_); }
};

ResultCollector* collectorOf(Module* objectAssembler) { return static_cast<ResultCollector*>(objectAssembler); }

} // namespace

long AnalyzerContainer::defaultCollectTimeoutMs() {
    static const long ms = settingNumber("TORVANE_COLLECT_TIMEOUT_MS", 5000, 1);
    return ms;
}

long AnalyzerContainer::defaultRetryWindowSeconds() {
    static const long seconds = settingNumber("TORVANE_RETRY_WINDOW_S", 120, 1);
    return seconds;
}

long AnalyzerContainer::defaultRealtimeUptimeSeconds() {
    static const long seconds = settingNumber("TORVANE_REALTIME_UPTIME_S", 60, 0);
    return seconds;
}

long AnalyzerContainer::drawRandom(AnalyzerContainer* container) { return container->nextRandom(); }

void AnalyzerContainer::stop() {
    Module::stop();
    if (objectAssembler_)
        collectorOf(objectAssembler_)->close();
    // The analyzer a retry is restarting is in neither list, so the ending
    // would not reach it: its wait for a new engine ends now, and the restart
    // puts it back in `disabled` to be ended with the rest.
    Iterator it(this);
    if (restarting_)
        restarting_->stop();
}

namespace {

// A picture of W x H in `format` with buffers of its own, or null (with the
// error line of what failed).
AVFrame* newPicture(int width, int height, int format) {
    AVFrame* picture = av_frame_alloc();
    if (!picture) {
        FW_ERROR("Could't allocate frame\n");
        return nullptr;
    }
    if (av_image_alloc(picture->data, picture->linesize, width, height, static_cast<AVPixelFormat>(format), 1) < 0) {
        FW_ERROR("av_image_alloc() failed (format: %d)\n", format);
        av_frame_free(&picture);
        return nullptr;
    }
    picture->width = width;
    picture->height = height;
    picture->format = format;
    return picture;
}

void freePicture(AVFrame* picture) {
    if (!picture)
        return;
    if (picture->data[0])
        av_freep(&picture->data[0]);
    av_frame_free(&picture);
}

} // namespace

void AnalyzerContainer::freeConvertedPictures() {
    for (auto& entry : scalers_) {
        sws_freeContext(entry.second.first);
        freePicture(entry.second.second);
    }
    scalers_.clear();
    for (auto& entry : morePictures_)
        for (AVFrame* picture : entry.second)
            freePicture(picture);
    morePictures_.clear();
    pictureHolds_.clear();
    scalerSlots_.clear();
}

// The scaler entry of the analyzer's width and pixel format and of the
// source's size and format is made at first need. Its picture, and any
// further picture of the key, is filled at most once per advance, and never
// while a hand-off still holds it: an analyzer late with its result may
// still read it.
AVFrame* AnalyzerContainer::convertedPicture(const Analyzer* a, const AVFrame* source, int targetWidth) {
    const int w = source->width;
    const int h = source->height;
    // Found by its numbers: the hand-off asks for every copy, and making the
    // text key each time cost more than the rest of the look-up.
    ScalerSlot* slot = nullptr;
    for (ScalerSlot& known : scalerSlots_)
        if (known.maxWidth == a->maxWidth_ && known.pixelFormat == a->pixelFormat_ && known.sourceWidth == w &&
            known.sourceHeight == h && known.sourceFormat == source->format) {
            slot = &known;
            break;
        }
    if (!slot) {
        // The source's own size and format are part of the key: a context is
        // made for one input size and format and reads nothing else correctly.
        char key[96];
        snprintf(key, sizeof(key), "%d_%d/%dx%d/%d", a->maxWidth_, a->pixelFormat_, w, h, source->format);
        auto entry = scalers_.find(key);
        if (entry == scalers_.end()) {
            int targetHeight = static_cast<int>((static_cast<long long>(h) * targetWidth) / w);
            targetHeight -= targetHeight % 16;
            const AVPixelFormat format = static_cast<AVPixelFormat>(a->pixelFormat_);
            SwsContext* scaler = sws_getContext(w, h, static_cast<AVPixelFormat>(source->format), targetWidth,
                                                targetHeight, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            AVFrame* picture = newPicture(targetWidth, targetHeight, format);
            if (!scaler || !picture) {
                sws_freeContext(scaler);
                freePicture(picture);
                return nullptr;
            }
            FW_DEBUG(10, "Preparing downscale from %dx%d: %dx%d\n", w, h, targetWidth, targetHeight);
            entry = scalers_.emplace(key, std::make_pair(scaler, picture)).first;
        }
        scalerSlots_.push_back(ScalerSlot{a->maxWidth_, a->pixelFormat_, w, h, source->format, entry, 0, nullptr});
        slot = &scalerSlots_.back();
    }
    if (slot->filledInWalk == walkNumber_ && slot->filled)
        return slot->filled;

    auto found = slot->entry;
    auto free = [this](const AVFrame* p) {
        auto hold = pictureHolds_.find(p);
        return hold == pictureHolds_.end() || hold->second == 0;
    };
    AVFrame* picture = nullptr;
    if (free(found->second.second)) {
        picture = found->second.second;
    } else {
        std::vector<AVFrame*>& more = morePictures_[found->first];
        for (AVFrame* p : more)
            if (free(p)) {
                picture = p;
                break;
            }
        if (!picture) {
            const AVFrame* first = found->second.second;
            picture = newPicture(first->width, first->height, first->format);
            if (!picture)
                return nullptr;
            more.push_back(picture);
        }
    }
    sws_scale(found->second.first, source->data, source->linesize, 0, h, picture->data, picture->linesize);
    slot->filledInWalk = walkNumber_;
    slot->filled = picture;
    return picture;
}

void AnalyzerContainer::holdHandOff(pthread_t thread, const timeval& pts, const std::optional<CPMediaFrame>& record,
                                    AVFrame* picture) {
    handOffs_[thread].push_back(HandOff{pts, record, picture, false});
    if (picture)
        ++pictureHolds_[picture];
}

void AnalyzerContainer::releasePicture(AVFrame* picture) {
    if (!picture)
        return;
    auto hold = pictureHolds_.find(picture);
    if (hold != pictureHolds_.end() && hold->second > 0)
        --hold->second;
}

bool AnalyzerContainer::owesLateResult(pthread_t thread) const {
    auto found = handOffs_.find(thread);
    // Late hand-offs are the oldest ones: the collection that made them late
    // came before any later hand-off.
    return found != handOffs_.end() && !found->second.empty() && found->second.front().late;
}

bool AnalyzerContainer::settleHandOff(CPMediaFrame& result, pthread_t from) {
    auto found = handOffs_.find(from);
    // A result of an analyzer without open hand-offs counts like any other.
    if (found == handOffs_.end() || found->second.empty())
        return true;
    HandOff done = std::move(found->second.front());
    found->second.pop_front();
    releasePicture(done.picture);
    if (!done.late)
        return true;
    --lateHandOffs_;

    // Filed under its own frame's time stamp, as the results of every frame
    // are, for the next frame handed back to carry; the frame's own record
    // may be gone by now, as it is once the host took the frame back. Only a
    // result too old for any frame still to come is dropped.
    if (result.isNull() || !result->jsObjectsData)
        return false;
    quex_json* metadata = quex_json_array_create();
    appendObjectsData(&metadata, result->jsObjectsData);
    if (quex_json_array_size(metadata) > 0 && !fileMetadata(done.pts, metadata))
        FW_DEBUG(10, "[%ld.%06ld] late result dropped: its frame is gone\n", static_cast<long>(done.pts.tv_sec),
                 static_cast<long>(done.pts.tv_usec));
    quex_json_unref(metadata);
    return false;
}

void AnalyzerContainer::takeDeliveredResults() {
    ResultCollector* results = collectorOf(objectAssembler_);
    while (lateHandOffs_ > 0) {
        std::optional<CPMediaFrame> result;
        pthread_t from = 0;
        if (results->take(&result, &from, std::chrono::steady_clock::now()) != ResultCollector::TAKEN)
            return;
        if (settleHandOff(*result, from))
            earlyResults_.push_back(std::move(*result));
    }
}

void AnalyzerContainer::dropQueuedHandOffs(Module* analyzer) {
    size_t queued;
    {
        MutexGuard queue(FrameworkAccess::queueLockOf(analyzer));
        queued = analyzer->queueSize();
        analyzer->clearFrameQueue();
    }
    auto found = handOffs_.find(FrameworkAccess::threadOf(analyzer));
    if (found == handOffs_.end())
        return;
    // The copies still queued are the newest hand-offs.
    std::deque<HandOff>& open = found->second;
    for (; queued > 0 && !open.empty(); --queued) {
        releasePicture(open.back().picture);
        if (open.back().late)
            --lateHandOffs_;
        open.pop_back();
    }
}

uint32_t AnalyzerContainer::handOff(CPMediaFrame& frame, const std::optional<CPMediaFrame>& record) {
    uint32_t ready = 0;
    ++walkNumber_;
    Iterator it(this);
    while (Module* child = it.next()) {
        Analyzer* a = static_cast<Analyzer*>(child);
        processingMode_ = static_cast<uint32_t>(a->processingMode_);
        const pthread_t thread = FrameworkAccess::threadOf(a);

        if (frame->media_type == MediaFrame::MEDIA_METADATA && a->inputKind_ == MediaFrame::MEDIA_METADATA &&
            !owesLateResult(thread) && a->isReady(frame)) {
            a->pushFrame(frame);
            ++ready;
            holdHandOff(thread, frame->pts, std::nullopt, nullptr);
            continue;
        }
        if (a->inputKind_ != MediaFrame::MEDIA_VIDEO || frame->stream_num != a->streamNum_ || !frame->picture ||
            owesLateResult(thread) || !a->isReady(frame))
            continue;

        const AVFrame* source = frame->picture;
        const int w = source->width;
        // A picture in another pixel format than the analyzer's is
        // converted too, whatever its width.
        const bool convert = w > a->maxWidth_ || a->pixelFormat_ != 0 || source->format != a->pixelFormat_;
        const int targetWidth = a->maxWidth_ != 0 && a->maxWidth_ < w ? a->maxWidth_ : w;

        quex_frame* clone = frame->clone(false);
        if (!clone)
            continue;
        CPMediaFrame copy(new MediaFrame(clone, 0));
        AVFrame* converted = nullptr;
        if (convert) {
            converted = convertedPicture(a, source, targetWidth);
            if (!converted)
                continue;
            copy->picture = converted;
            FW_DEBUG(10, "frame: %dx%d, pic: %dx%d\n", copy->width, copy->height, converted->width,
                     converted->height);
        }
        if (!copy->picture)
            continue;

        // The status is read before the analyzer's thread can take the
        // copy: its queue lock is held across the push.
        bool skippedNow;
        {
            MutexGuard queue(FrameworkAccess::queueLockOf(a));
            a->pushFrame(copy);
            skippedNow = copy->status == MediaFrame::STATUS_SKIPPED;
        }
        holdHandOff(thread, frame->pts, record, converted);
        if (skippedNow) {
            skipped.fetch_add(1);
            frame->status = MediaFrame::STATUS_NONE;
        } else {
            ++ready;
        }
        FW_DEBUG(10, "[%ld.%06ld] Pushing frame to '%s': status=%d, ready=%d, skipped=%d\n",
                 static_cast<long>(copy->pts.tv_sec), static_cast<long>(copy->pts.tv_usec), a->name().c_str(),
                 frame->status, static_cast<int>(ready), static_cast<int>(skipped.load()));
    }
    return ready;
}

uint32_t AnalyzerContainer::owedByChildren() {
    uint32_t owed = 0;
    Iterator it(this);
    while (Module* child = it.next()) {
        auto found = handOffs_.find(FrameworkAccess::threadOf(child));
        if (found == handOffs_.end())
            continue;
        for (const HandOff& open : found->second)
            owed += open.late ? 0 : 1;
    }
    return owed;
}

uint32_t AnalyzerContainer::collectResults(CPMediaFrame& frame, uint32_t ready) {
    ResultCollector* results = collectorOf(objectAssembler_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(collectTimeoutMs_);
    uint32_t collected = 0;
    auto merge = [&](CPMediaFrame& result) {
        ++collected;
        if (result.isNull())
            return;
        FW_DEBUG(10, "advance(): cur_frame tv=%ld.%06ld, asm tv=%ld.%06ld\n", static_cast<long>(frame->pts.tv_sec),
                 static_cast<long>(frame->pts.tv_usec), static_cast<long>(result->pts.tv_sec),
                 static_cast<long>(result->pts.tv_usec));
        appendObjectsData(&assembledObjects_, result->jsObjectsData);
    };
    // Results taken while settling late hand-offs come first: they were
    // delivered before any of this frame's.
    while (!earlyResults_.empty() && collected < ready) {
        CPMediaFrame result = std::move(earlyResults_.front());
        earlyResults_.pop_front();
        merge(result);
    }
    bool waiting = true;
    while (waiting && collected < ready) {
        const uint32_t owed = owedByChildren();
        const uint32_t wanted = std::min(ready - collected, owed);
        std::optional<CPMediaFrame> result;
        pthread_t from = 0;
        switch (results->take(&result, &from, owed ? deadline : std::chrono::steady_clock::now(), wanted)) {
        case ResultCollector::TAKEN:
            if (settleHandOff(*result, from))
                merge(*result);
            break;
        case ResultCollector::WOKEN:
            break;
        case ResultCollector::CLOSED:
            waiting = false;
            break;
        case ResultCollector::TIMED_OUT:
            if (owed)
                FW_WARNING("[%s] %u of %u results not delivered within %ld ms, going on without them\n",
                           objId_.c_str(), ready - collected, ready, collectTimeoutMs_);
            waiting = false;
            break;
        }
    }
    if (collected < ready) {
        // Every open hand-off was counted by this collection: what has not
        // come now is late.
        for (auto& entry : handOffs_)
            for (HandOff& open : entry.second)
                if (!open.late) {
                    open.late = true;
                    ++lateHandOffs_;
                }
    }
    return collected;
}

Analyzer* AnalyzerContainer::slowestAnalyzer() {
    Analyzer* slowest = nullptr;
    Delay_Interval highest(0, 0);
    Iterator it(this);
    while (Module* child = it.next()) {
        Analyzer* a = static_cast<Analyzer*>(child);
        a->fullLatency = latency_;
        const Delay_Interval avg = a->getAvgLatency();
        if (a->minFps_ == 0) {
            FW_DEBUG(10,
                     "Skip '%s' realtime checking because minFps=0: avgLatency=%ld.%06ld, curFps=%.2f, minFps=%d\n",
                     a->name().c_str(), avg.seconds(), avg.useconds(), static_cast<double>(a->curFps), 0);
            continue;
        }
        const Delay_Interval t = a->minFps_ == 1 ? Delay_Interval(1, 0) : Delay_Interval(0, 1000000u / a->minFps_);
        FW_DEBUG(10, "Check if '%s' is realtime: avgLatency=%ld.%06ld, t=%ld.%06ld, curFps=%.2f, minFps=%d\n",
                 a->name().c_str(), avg.seconds(), avg.useconds(), t.seconds(), t.useconds(),
                 static_cast<double>(a->curFps), static_cast<int>(a->minFps_));
        if (a->curStats_.uptime > realtimeUptimeSeconds_ && avg > t) {
            FW_ERROR("Analyzer '%s' is not realtime: (%ld.%06ld > %ld.%06ld), curFps=%.2f, minFps=%d\n",
                     a->name().c_str(), avg.seconds(), avg.useconds(), t.seconds(), t.useconds(),
                     static_cast<double>(a->curFps), static_cast<int>(a->minFps_));
            if (avg > highest) {
                highest = avg;
                slowest = a;
            }
        }
    }
    return slowest;
}

void AnalyzerContainer::takeOutOfService(Analyzer* slowest) {
    FW_DEBUG(10, "Removing SLOW analyzer (%s)\n", slowest->name().c_str());
    Iterator it(this);
    bool child = false;
    while (Module* m = it.next())
        child = child || m == slowest;
    // It may have left the child list by itself since the walk.
    if (!child)
        return;
    auto info = engines_.find(slowest->name());
    if (info != engines_.end())
        info->second.active = false;
    slowest->setState(0, k_slow_reason);
    removeChild(slowest);
}

int32_t AnalyzerContainer::advance(CPMediaFrame& frame) {
    takeDeliveredResults();
    // The copies borrow the frame's data block from its record.
    std::optional<CPMediaFrame> record;
    {
        MutexGuard guard(framesLock_);
        auto found = inFlight_.find(frame.get());
        if (found != inFlight_.end())
            record.emplace(found->second);
    }

    // The hand-off walk. An analyzer that owes a late result takes no frame
    // until it came: it may still be reading the copy that result is for.
    uint32_t ready = handOff(frame, record);
    if (ready == 0) {
        numProcessingFrames_.fetch_sub(1);
        frame->status = MediaFrame::STATUS_SKIPPED;
        enqueue(frame, true);
        finishProcessing(frame);
        updateStatus();
        return 0;
    }
    ready += skipped.exchange(0);

    // Collecting: exactly `ready` results in queue order, whichever frame
    // they belong to, for at most collectTimeoutMs_. Results still owed only
    // by analyzers that left the child list are not waited for. A late
    // result (its own collection ended without it) is filed on its own and
    // counts for no later frame.
    const Time_Val t0 = clockTimeOfDay();
    const uint32_t collected = collectResults(frame, ready);
    if (frame->media_type == MediaFrame::MEDIA_VIDEO && quex_json_array_size(assembledObjects_) > 0) {
        appendObjectsData(&frame->jsObjectsData, assembledObjects_);
        quex_json_unref(assembledObjects_);
        assembledObjects_ = quex_json_array_create();
    }
    latency_ = clockTimeOfDay() - t0;

    // The real-time check: the slowest analyzer that falls behind its
    // lowest rate leaves the channel, once the frame is filed.
    Analyzer* slowest = slowestAnalyzer();
    if (processingMode_ == 0)
        numProcessingFrames_.fetch_sub(1);
    enqueue(frame, true);
    finishProcessing(frame);
    if (slowest && !slowest->keyFramesOnly_)
        takeOutOfService(slowest);

    updateStatus();
    return static_cast<int32_t>(collected);
}

void AnalyzerContainer::updateStatus() {
    const Time_Val now = clockTimeOfDay();
    if (isStopped())
        return;

    Analyzer* chosen = nullptr;
    {
        Iterator it(this);
        // A stop that came meanwhile found no restart to end: none starts.
        if (isStopped())
            return;
        if (disabled.empty()) {
            enableRetryTime_ = Time_Val(0, 0);
            return;
        }
        if (enableRetryTime_ == Time_Val(0, 0)) {
            const long delay = randomSource_(this) % retryWindowSeconds_;
            enableRetryTime_ = now + Delay_Interval(delay, 0);
            return;
        }
        if (now < enableRetryTime_)
            return;
        enableRetryTime_ = Time_Val(0, 0);

        // From the front: an analyzer that cannot come back goes to the back,
        // so that it does not stand in the way of the others. One without an
        // engine record, one whose thread has ended (or never ran) and a
        // FREEZED one are never retried.
        ResultCollector* results = collectorOf(objectAssembler_);
        for (size_t left = disabled.size(); left > 0 && !chosen; --left) {
            Analyzer* a = static_cast<Analyzer*>(disabled.front());
            disabled.pop_front();
            const pthread_t thread = FrameworkAccess::threadOf(a);
            bool frozen;
            {
                MutexGuard stats(a->statsLock_);
                frozen = a->stats_.state == 6;
            }
            if (engines_.count(a->name()) == 0 || thread == 0 || (results && results->hasEnded(thread)) || frozen)
                disabled.push_back(a);
            else
                chosen = a;
        }
        if (!chosen)
            return;
        FW_NOTICE("Trying to enable '%s'...\n", chosen->name().c_str());
        engines_[chosen->name()].active = true;
        restarting_ = chosen;
        removedWhileRestarting_ = false;
    }

    // The restart empties the analyzer's queue: the results of the copies in
    // it never come.
    dropQueuedHandOffs(chosen);
    // An out-of-process analyzer waits here for its new engine; the host's
    // frame thread must not wait with it.
    const bool reset = chosen->resetConfig();

    Iterator it(this);
    restarting_ = nullptr;
    bool frozen;
    {
        MutexGuard stats(chosen->statsLock_);
        frozen = chosen->stats_.state == 6;
    }
    bool back = false;
    // A restart that did not go through left the analyzer as it was (an
    // Analyzer64 still busy with a frame keeps its old engine, or none): it
    // stays out of service until a later retry.
    if (reset && !removedWhileRestarting_) {
        if (frozen) {
            // Its engine did not come up: a child again, like one frozen at
            // its start, taking no frames and never retried, its state and
            // reason as the restart left them.
            if (!isStopped()) {
                CompositeModule::addChild(chosen);
                enabledChilds.fetch_add(1);
                back = true;
            }
        } else {
            back = tryAddChild(chosen);
        }
    }
    if (!back) {
        disabled.push_back(chosen);
        auto info = engines_.find(chosen->name());
        if (info != engines_.end())
            info->second.active = false;
    }
}

} // namespace ostravine
