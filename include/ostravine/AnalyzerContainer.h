// AnalyzerContainer: the per-channel root of the analytics tree.
//
// The module entry makes one container per camera channel on the channel's
// first analysable frame, starts it, feeds it every FULL and REVIEW frame and
// finally stops, joins and deletes it. On its own thread the container reads
// the list of installed engines and their metadata schema versions, turns the
// channel's engine settings (VAE_ENGINES) into analyzers (library engines
// through their createAnalyzer entry, the others out of process), and then
// hands frames to the analyzers and collects their results through one shared
// collecting module (objectAssembler_). The host's frame thread records every
// frame and gets back, at once, the oldest frame of its stream not yet handed
// back, with the metadata filed up to its time stamp plus 10 ms merged in. The
// container also publishes the analyzers' statistics.
//
// Ownership: the container owns every analyzer it made (in the child list and
// in `disabled`), objectAssembler_, its JSON values, one reference on
// vaeStats_, statsText_ and the recorded frames (with one host reference on
// each recorded clone until it is handed back). A copy handed to an analyzer
// borrows its frame's record and, when converted, a picture of scalers_ or
// morePictures_; the container keeps both for it (handOffs_) until it has
// taken that analyzer's result for the copy, or has joined the analyzer. It borrows cfg_ from the
// module entry's channel context. Engine libraries stay loaded for the life
// of the process.
//
// Threads: the constructor, isReady, pushFrame and getReadyFrame run on the
// host's frame thread; init, updateEngineList, the creators, execute, advance
// and updateStatus on the container thread; analyzers call removeChild and
// forceSynchStats from their own threads; stop may come from any thread and
// ends the container thread's wait for results; the destructor runs on the
// thread that destroys the channel, after stop and join. An analyzer thread
// that does not end within TORVANE_JOIN_TIMEOUT_MS of its stop (an engine
// that ignores stop) is left running, detached: it deletes its analyzer when
// it ends. release() then keeps the container, objectAssembler_ and the
// converted pictures for the life of the process, since that thread may
// still reach them. The child list, `disabled`
// and the engine records' `active` flags change only under the child lock
// (childLock_); frames_, metadata_, inFlight_ and lastHandedBack_ only under
// framesLock_. The
// counters are atomic.
//
// The data members are public: the hand-off, the statistics and the tests
// read them directly, as they do the Analyzer's.
#ifndef OSTRAVINE_ANALYZER_CONTAINER_H
#define OSTRAVINE_ANALYZER_CONTAINER_H

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Mutex.h"
#include "OstravineApi.h"
#include "Time_Val.h"
#include "quex/config.h"
#include "quex/json.h"
#include "quex/objects.h"
#include "quex/strings.h"

struct AVFrame;
struct SwsContext;

namespace ostravine {

class Analyzer;
class AnalyzerContainer;

// The entry an engine library exports under the name "createAnalyzer". It
// returns a new analyzer derived from Analyzer (the container owns it from
// then on and deletes it through its virtual destructor) or null. All texts
// are taken by reference and copied by the analyzer; cfg is borrowed.
typedef Analyzer* (*CreateAnalyzerEntry)(AnalyzerContainer* parent, quex_category* cfg,
                                         const std::string& objId, const std::string& engineId,
                                         const std::string& name, MediaFrame::STREAM_NUM streamnum,
                                         int minFps, int maxFps, const std::string& plugin,
                                         unsigned version, const std::string& configuration,
                                         const std::string& changed, const std::string& schemaVer);

class OSTRAVINE_API AnalyzerContainer : public CompositeModule {
public:
    struct vaeInfo;
    // Builds the analyzer of one engine; texts and the record are taken by
    // reference and not kept. Returns a new analyzer or null.
    typedef Analyzer* (AnalyzerContainer::*Creator)(const std::string& name, quex_category* cfg,
                                                    const std::string& objId, const vaeInfo& info,
                                                    int minFps, int maxFps);

    // One installed engine, as STAT_VAE_LIST lists it and VAE_ENGINES sets it.
    struct vaeInfo {
        std::string id;
        std::string name;
        std::string plugin;
        uint32_t version = 2;
        std::string configuration;
        std::string changed;
        bool active = false;
        Creator creator = nullptr;
        MediaFrame::STREAM_NUM streamnum = MediaFrame::FULL;
        std::string schemaVer;
    };

    // Seconds first, then microseconds, both signed.
    struct TimevalSort {
        bool operator()(const timeval& a, const timeval& b) const {
            return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
        }
    };

    typedef std::map<timeval, CPMediaFrame, TimevalSort> FrameMap;
    typedef std::multimap<timeval, quex_json*, TimevalSort> MetadataMap;

    // cfg is borrowed for the container's life; objId (the channel's camera
    // object id in hexadecimal) is copied.
    AnalyzerContainer(quex_category* cfg, const char* objId);
    // Runs after stop and join (or without a started thread). release() is
    // the only way to end a started container: a direct delete with an
    // analyzer thread left running logs an error and keeps off that analyzer,
    // but still frees the container that its thread may reach.
    ~AnalyzerContainer() override;

    // Ends a stopped and joined container (or one never started): deletes
    // it, or, when an analyzer thread was left running, gives back the host's
    // frames and the metadata, deletes the analyzers whose threads ended and
    // keeps the rest alive for good.
    static void release(AnalyzerContainer* container);

    // The container thread's last step: stops every analyzer of the child
    // list and joins those that end within one bound (joinTimeoutMs_) shared
    // by all of them.
    void destroy() override;

    // The container thread's body: names the thread and runs the frame loop.
    void execute() override;
    // The container thread's set-up: engine records, schema versions,
    // analyzers created and started, objectAssembler_ attached.
    void init() override;
    // Records the frame (taken by reference), queues it for the container
    // thread unless its status is 2, and publishes statistics when due.
    void pushFrame(CPMediaFrame& frame) override;
    // True while the container's own queue is within its limit; the frame
    // (by reference) is not looked at.
    bool isReady(CPMediaFrame& frame) override;
    // Enables an analyzer (borrowed; the container owns it already). Nothing
    // happens on a stopped container.
    void addChild(Module* m) override;
    // Disables an analyzer (borrowed), keeping it in `disabled`.
    void removeChild(Module* m) override;
    // Hands one frame (by reference) to the analyzers and files what comes
    // back; returns the number of results collected.
    int32_t advance(CPMediaFrame& frame) override;
    // Module's stop, and the wait for results ends at once (any thread).
    void stop() override;

    // addChild with its outcome: true when the analyzer became a child,
    // false when the container is stopped and refused it.
    bool tryAddChild(Module* m);

    // Fills vaeInfo::schemaVer from the schema directory's file names.
    void setAnalyzersSchemaVer();
    // Applies the channel's engine settings to the analyzers (see the .cpp).
    void updateEngineList(bool start);
    // Creator of an engine that has a library: loads it and calls its entry.
    Analyzer* createAnalyzerFromLib(const std::string& name, quex_category* cfg, const std::string& objId,
                                    const vaeInfo& info, int minFps, int maxFps);
    // Creator of an engine without a library: a new T (Analyzer64, out of
    // process) with the record's arguments; never null, exceptions propagate.
    template <class T>
    Analyzer* createAnalyzer64(const std::string& name, quex_category* cfg, const std::string& objId,
                               const vaeInfo& info, int minFps, int maxFps);

    // Files the frame's (by reference) metadata and records or, with
    // updateOnly, only updates the frame's record.
    void enqueue(CPMediaFrame& frame, bool updateOnly);
    // The host frame to hand back for `stream` (one reference for the host),
    // or null.
    quex_frame* getReadyFrame(MediaFrame::STREAM_NUM stream);
    // The end of a queued frame's processing (frame by reference): the
    // recorded clone it borrows its data from may go from now on.
    void finishProcessing(CPMediaFrame& frame);
    // Brings analyzers out of service back after a random delay.
    void updateStatus();

    // A statistics request of an analyzer (any thread, lock-free).
    void forceSynchStats(long when);
    // Publishes the statistics of every analyzer; returns vaeStats_ (borrowed).
    ao2_container* synchStats();
    // The sum of the current latencies of the enabled analyzers.
    Delay_Interval getAnalyzerLatency();
    // The time the last advance spent collecting and merging results.
    Delay_Interval getLatency();
    // Moves result elements that name a recorded frame's time stamp onto that
    // record (frame by reference) and drops malformed elements.
    void processObjectsData(CPMediaFrame& frame);

    // The next number of the container's own random sequence (0 .. 2^31-1),
    // seeded from the construction time and the object id.
    long nextRandom();

    // Members, in the order of the class interface.
    quex_category* cfg_;
    Module* objectAssembler_;
    Delay_Interval latency_;
    std::string objId_;
    uint32_t processingMode_;
    quex_json* vaeEngines_;
    quex_json* jsObjectsData_;
    quex_json* assembledObjects_;
    std::atomic<uint32_t> numProcessingFrames_;
    std::atomic<uint32_t> skipped;
    std::map<std::string, std::pair<SwsContext*, AVFrame*>> scalers_;
    std::list<Module*> disabled;
    Time_Val enableRetryTime_;
    std::atomic<time_t> next_to_synch;
    std::atomic<uint64_t> enabledChilds;
    std::atomic<uint64_t> synchRequests_;
    std::map<std::string, vaeInfo> engines_;
    FrameMap frames_[2];
    MetadataMap metadata_[2];
    bool fullOnlyMetadata_;
    Mutex framesLock_;
    ao2_container* vaeStats_;
    quex_str* statsText_;

    // Records kept for queued frames (under framesLock_): a queued frame
    // borrows its data blocks from its recorded clone, so the record lives
    // until finishProcessing.
    std::map<const MediaFrame*, CPMediaFrame> inFlight_;

    // The hand-off's settings, taken at construction from
    // TORVANE_COLLECT_TIMEOUT_MS (longest wait for the results of one frame,
    // 5000), TORVANE_RETRY_WINDOW_S (retries come 0 to this - 1 seconds after
    // they are scheduled, 120) and TORVANE_REALTIME_UPTIME_S (an analyzer is
    // judged real-time only after this uptime, 60). Tests may change them
    // before frames flow.
    long collectTimeoutMs_ = defaultCollectTimeoutMs();
    long retryWindowSeconds_ = defaultRetryWindowSeconds();
    long realtimeUptimeSeconds_ = defaultRealtimeUptimeSeconds();
    // Draws a retry delay (0 .. 2^31-1): the container's own sequence
    // (nextRandom) unless a test puts its own source here.
    long (*randomSource_)(AnalyzerContainer*) = &AnalyzerContainer::drawRandom;
    // One copy handed to an analyzer whose result has not been taken yet.
    // What the copy borrows stays alive and unchanged until then: the
    // frame's record (which owns the frame's data block) and the converted
    // picture, which is not refilled meanwhile. `late` once the collection
    // that counted the hand-off ended without its result.
    struct HandOff {
        timeval pts;
        std::optional<CPMediaFrame> record;  // none when the frame has no record
        AVFrame* picture;     // a converted picture of scalers_, or null
        bool late;
    };
    // The hand-offs whose results are still to come, per analyzer thread,
    // oldest first: an analyzer's thread delivers its results in the order
    // it was handed the copies (container thread only).
    std::map<pthread_t, std::deque<HandOff>> handOffs_;
    uint32_t lateHandOffs_ = 0;
    // Results taken while only late ones were looked for; they count for
    // the next collection (container thread only).
    std::deque<CPMediaFrame> earlyResults_;
    // Converted pictures beside the first one of a scalers_ key, made when
    // every picture of the key was still held by a hand-off, and how many
    // hand-offs hold each picture (container thread only; freed by the
    // destructor with scalers_).
    std::map<std::string, std::vector<AVFrame*>> morePictures_;
    std::map<const AVFrame*, uint32_t> pictureHolds_;
    // What finds an entry of scalers_ without making its text key on every
    // hand-off: the numbers the key is made of, the entry, and the picture
    // filled for it in the walk numbered `filledInWalk` (container thread
    // only; entries of scalers_ are never removed before the destructor).
    struct ScalerSlot {
        int maxWidth;
        int pixelFormat;
        int sourceWidth;
        int sourceHeight;
        int sourceFormat;
        std::map<std::string, std::pair<SwsContext*, AVFrame*>>::iterator entry;
        uint64_t filledInWalk;
        AVFrame* filled;
    };
    std::vector<ScalerSlot> scalerSlots_;
    // Numbers the hand-off walks, so that a picture is filled at most once
    // per walk (container thread only).
    uint64_t walkNumber_ = 0;
    // The time stamp of the frame handed back last, per index of frames_,
    // once one was (under framesLock_): filed metadata is kept for a minute
    // before it.
    timeval lastHandedBack_[2] = {{0, 0}, {0, 0}};
    bool handedBack_[2] = {false, false};
    // The analyzer a retry is restarting, out of both lists while it
    // restarts, and whether it asked to be removed meanwhile (child lock).
    Module* restarting_ = nullptr;
    bool removedWhileRestarting_ = false;

    // TORVANE_JOIN_TIMEOUT_MS, taken at construction.
    long joinTimeoutMs_;
    // Analyzers whose thread did not end within joinTimeoutMs_ of their
    // stop: detached, deleted by their own thread, never touched again
    // (teardown threads only; the pointers only identify them).
    std::vector<Module*> leftRunning_;

    static long defaultCollectTimeoutMs();
    static long defaultRetryWindowSeconds();
    static long defaultRealtimeUptimeSeconds();
    static long drawRandom(AnalyzerContainer* container);

private:
    // Stops the disabled analyzers and waits for their threads, all within
    // one bound; those that do not end go to leftRunning_.
    void retireDisabled();
    // True when `analyzer` is not to be joined: its thread did not end by
    // `deadline` (or had not before), and was logged and detached; or it
    // ended just before its detach, which deleted it and forgot it.
    bool leftRunning(Module* analyzer, std::chrono::steady_clock::time_point deadline);
    // Takes an analyzer that is gone out of the child list and `disabled`.
    void forgetAnalyzer(Module* analyzer);
    // The child list as it is now (borrowed pointers).
    std::vector<Module*> childList();
    // Detaches objectAssembler_ from every analyzer of `children` and of
    // `disabled` not left running, stops it and marks it stopped.
    void quiesceAnalyzers(const std::vector<Module*>& children);
    // Deletes every analyzer of `children` (joined by destroy) and of
    // `disabled` (joined here) whose thread was not left running.
    void deleteEndedAnalyzers(const std::vector<Module*>& children);
    bool isLeftRunning(const Module* analyzer) const;
    // Gives back the host references of the recorded frames and the metadata.
    void releaseRecords();

    // init's step over STAT_VAE_LIST (borrowed): engine and statistics records.
    void buildEngineRecords(quex_json* list);
    // updateEngineList's steps: the channel's VAE_ENGINES read into
    // vaeEngines_ (false when the list must not be applied); the new
    // settings of one running analyzer (`toRemove` gets it when it is no
    // longer active); and the start of one engine that is to run, from its
    // disabled analyzer or a new one (true when it now runs).
    bool loadEngineSettings();
    void updateRunningAnalyzer(Analyzer* analyzer, vaeInfo& info, std::vector<Module*>& toRemove);
    bool enableEngine(const std::string& name, vaeInfo& info, int minFps, unsigned maxFps, bool start);
    // processObjectsData's step in processing mode 1: the elements of the
    // frame's metadata that name a recorded frame by "pts" move onto that
    // record (under framesLock_).
    void moveStampedMetadata(CPMediaFrame& frame);
    // enqueue's work; returns the record it made (a null handle when it made none).
    CPMediaFrame fileFrame(CPMediaFrame& frame, bool updateOnly);
    // Files one new reference on `metadata` (borrowed) under `stamp` in the
    // maps it goes to, and drops what has grown too old (under framesLock_).
    // False when `stamp` itself is too old for any frame still to come, and
    // nothing was filed.
    bool fileMetadata(const timeval& stamp, quex_json* metadata);
    // The converted picture `a` (borrowed) gets of `source` (borrowed): the
    // one already filled for its key during this walk, else a picture of the
    // key that no hand-off holds, filled now; null when none can be made.
    // The picture stays the container's.
    AVFrame* convertedPicture(const Analyzer* a, const AVFrame* source, int targetWidth);
    // Records a hand-off to the analyzer running on `thread`; `record` (by
    // reference, shared by the record kept) is none when the frame has none.
    void holdHandOff(pthread_t thread, const timeval& pts, const std::optional<CPMediaFrame>& record,
                     AVFrame* picture);
    // Ends the oldest hand-off of `from` for its result (by reference).
    // False when that hand-off was late: its result was filed on its own and
    // counts for no collection.
    bool settleHandOff(CPMediaFrame& result, pthread_t from);
    // Takes every result already delivered without waiting, while late
    // hand-offs are open, so that analyzers overdue only for results
    // already here take frames again.
    void takeDeliveredResults();
    // advance's steps: the hand-off walk (the number of copies handed
    // over); the results the analyzers in the child list still owe; the
    // collection of `ready` results merged into assembledObjects_ (the
    // number taken); the real-time check (the slowest analyzer behind its
    // lowest rate, or null); and taking that analyzer out of the channel.
    uint32_t handOff(CPMediaFrame& frame, const std::optional<CPMediaFrame>& record);
    uint32_t owedByChildren();
    uint32_t collectResults(CPMediaFrame& frame, uint32_t ready);
    Analyzer* slowestAnalyzer();
    void takeOutOfService(Analyzer* slowest);
    // True while the analyzer on `thread` owes a late result.
    bool owesLateResult(pthread_t thread) const;
    // Frees a hand-off's hold on its picture.
    void releasePicture(AVFrame* picture);
    // Frees the scalers and every converted picture (destructor only).
    void freeConvertedPictures();
    // Empties the queue of an analyzer (borrowed) that restarts, and ends
    // the hand-offs of the copies it held: their results never come.
    void dropQueuedHandOffs(Module* analyzer);
    // Reads the settings of one VAE_ENGINES member (borrowed) into the record.
    void applyEngineSettings(vaeInfo& info, const quex_json* settings);

    // The container's own random generator (glibc's random(), private state).
    struct random_data randomData_;
    char randomState_[128];
};

} // namespace ostravine

#endif
