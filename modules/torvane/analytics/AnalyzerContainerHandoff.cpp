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
// scalers_ and are lent to the analyzers until the next frame is converted.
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
#include <set>
#include <string>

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
}

namespace {

// The picture an analyzer gets in place of `source`: the output picture of the
// scaler entry for the analyzer's width and pixel format and for the source's
// size and format, made at first need and filled at most once per advance
// (`filled` holds the keys filled during this advance). Null when the entry
// cannot be made; nothing is stored then.
AVFrame* convertedPicture(std::map<std::string, std::pair<SwsContext*, AVFrame*>>& scalers,
                          std::set<std::string>& filled, const Analyzer* a, const AVFrame* source, int targetWidth) {
    const int w = source->width;
    const int h = source->height;
    // The source's own size and format are part of the key: a context is
    // made for one input size and format and reads nothing else correctly.
    char key[96];
    snprintf(key, sizeof(key), "%d_%d/%dx%d/%d", a->maxWidth_, a->pixelFormat_, w, h, source->format);

    auto found = scalers.find(key);
    if (found == scalers.end()) {
        int targetHeight = static_cast<int>((static_cast<long long>(h) * targetWidth) / w);
        targetHeight -= targetHeight % 16;
        const AVPixelFormat format = static_cast<AVPixelFormat>(a->pixelFormat_);
        SwsContext* scaler = sws_getContext(w, h, static_cast<AVPixelFormat>(source->format), targetWidth,
                                            targetHeight, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        AVFrame* picture = av_frame_alloc();
        bool made = scaler != nullptr;
        if (!picture) {
            FW_ERROR("Could't allocate frame\n");
            made = false;
        } else if (av_image_alloc(picture->data, picture->linesize, targetWidth, targetHeight, format, 1) < 0) {
            FW_ERROR("av_image_alloc() failed (format: %d)\n", a->pixelFormat_);
            made = false;
        }
        if (!made) {
            sws_freeContext(scaler);
            if (picture) {
                if (picture->data[0])
                    av_freep(&picture->data[0]);
                av_frame_free(&picture);
            }
            return nullptr;
        }
        picture->width = targetWidth;
        picture->height = targetHeight;
        picture->format = format;
        FW_DEBUG(10, "Preparing downscale from %dx%d: %dx%d\n", w, h, targetWidth, targetHeight);
        found = scalers.emplace(key, std::make_pair(scaler, picture)).first;
    }

    AVFrame* picture = found->second.second;
    if (filled.insert(found->first).second)
        sws_scale(found->second.first, source->data, source->linesize, 0, h, picture->data, picture->linesize);
    return picture;
}

} // namespace

int32_t AnalyzerContainer::advance(CPMediaFrame& frame) {
    ResultCollector* results = collectorOf(objectAssembler_);
    uint32_t ready = 0;

    // The hand-off walk.
    {
        std::set<std::string> filled;
        Iterator it(this);
        while (Module* child = it.next()) {
            Analyzer* a = static_cast<Analyzer*>(child);
            processingMode_ = static_cast<uint32_t>(a->processingMode_);

            if (frame->media_type == MediaFrame::MEDIA_METADATA && a->inputKind_ == MediaFrame::MEDIA_METADATA &&
                a->isReady(frame)) {
                a->pushFrame(frame);
                ++ready;
                ++owed_[FrameworkAccess::threadOf(a)];
                continue;
            }
            if (a->inputKind_ != MediaFrame::MEDIA_VIDEO || frame->stream_num != a->streamNum_ || !frame->picture ||
                !a->isReady(frame))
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
            if (convert) {
                AVFrame* picture = convertedPicture(scalers_, filled, a, source, targetWidth);
                if (!picture)
                    continue;
                copy->picture = picture;
                FW_DEBUG(10, "frame: %dx%d, pic: %dx%d\n", copy->width, copy->height, picture->width,
                         picture->height);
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
            ++owed_[FrameworkAccess::threadOf(a)];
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
    }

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
    // by analyzers that left the child list are not waited for.
    const Time_Val t0 = clockTimeOfDay();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(collectTimeoutMs_);
    // Results the analyzers still in the child list owe.
    auto owedByChildren = [this]() {
        uint32_t owed = 0;
        Iterator it(this);
        while (Module* child = it.next()) {
            auto found = owed_.find(FrameworkAccess::threadOf(child));
            if (found != owed_.end())
                owed += found->second;
        }
        return owed;
    };
    uint32_t collected = 0;
    bool waiting = true;
    while (waiting && collected < ready) {
        const uint32_t owed = owedByChildren();
        const uint32_t wanted = std::min(ready - collected, owed);
        CPMediaFrame result;
        pthread_t from = 0;
        switch (results->take(&result, &from, owed ? deadline : std::chrono::steady_clock::now(), wanted)) {
        case ResultCollector::TAKEN: {
            auto debt = owed_.find(from);
            if (debt != owed_.end() && debt->second > 0)
                --debt->second;
            ++collected;
            if (!result.isNull()) {
                FW_DEBUG(10, "advance(): cur_frame tv=%ld.%06ld, asm tv=%ld.%06ld\n",
                         static_cast<long>(frame->pts.tv_sec), static_cast<long>(frame->pts.tv_usec),
                         static_cast<long>(result->pts.tv_sec), static_cast<long>(result->pts.tv_usec));
                appendObjectsData(&assembledObjects_, result->jsObjectsData);
            }
            break;
        }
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

    if (frame->media_type == MediaFrame::MEDIA_VIDEO && quex_json_array_size(assembledObjects_) > 0) {
        appendObjectsData(&frame->jsObjectsData, assembledObjects_);
        quex_json_unref(assembledObjects_);
        assembledObjects_ = quex_json_array_create();
    }
    latency_ = clockTimeOfDay() - t0;

    // The real-time check.
    Analyzer* slowest = nullptr;
    {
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
            FW_DEBUG(10,
                     "Check if '%s' is realtime: avgLatency=%ld.%06ld, t=%ld.%06ld, curFps=%.2f, minFps=%d\n",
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
    }

    if (processingMode_ == 0)
        numProcessingFrames_.fetch_sub(1);
    enqueue(frame, true);
    finishProcessing(frame);

    if (slowest && !slowest->keyFramesOnly_) {
        FW_DEBUG(10, "Removing SLOW analyzer (%s)\n", slowest->name().c_str());
        Iterator it(this);
        bool child = false;
        while (Module* m = it.next())
            child = child || m == slowest;
        // It may have left the child list by itself since the walk.
        if (child) {
            auto info = engines_.find(slowest->name());
            if (info != engines_.end())
                info->second.active = false;
            slowest->setState(0, k_slow_reason);
            removeChild(slowest);
        }
    }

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

    // An out-of-process analyzer waits here for its new engine; the host's
    // frame thread must not wait with it.
    chosen->resetConfig();

    Iterator it(this);
    restarting_ = nullptr;
    owed_.erase(FrameworkAccess::threadOf(chosen));
    bool frozen;
    {
        MutexGuard stats(chosen->statsLock_);
        frozen = chosen->stats_.state == 6;
    }
    bool back = false;
    if (!removedWhileRestarting_) {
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
