// Analyzer: the base of every analyzer, one engine on one stream of one channel.
//
// An Analyzer is a composite module whose thread runs the engine on the frames
// the channel's container hands it and passes each result on to its children
// (the container's collecting module). At construction it saves the channel's
// configuration section, takes the engine configuration from the saved file or
// the REST API ("api-vae"), checks it, and runs the engine's discovery program
// for its runtime settings. It keeps its state and reason, judges the status
// objects engines report, paces the frames it takes, measures latencies and
// frame rates, and publishes them as its statistics record every statistics
// period (30 seconds unless the host sets another).
// It post-processes the engines' result metadata: number plates are looked up
// in the watchlist store, which it joins read-only when the engine asks for
// watchlists, and turned into events published to the audit log.
//
// Engine libraries derive their analyzers from this class and Analyzer64 runs
// engines out of process on it, so the order and types of the fields and the
// order of the virtual operations are a binary interface (pinned by the
// framework's layout test). The fields are public because the container and
// the derived analyzers read and set them directly.
//
// Ownership: the analyzer owns `config_` and `discovery_` (one reference each),
// `tmpLog_`, the texts of `stats_` (name and reason; `curStats_.name` is the same
// text as `stats_.name`, `curStats_.reason` stays null) and the store handles. It
// borrows `cfg_` from its creator. Its creator (the container) owns the analyzer.
//
// Threads: constructor, `resetConfig`, `isReady` and `pushFrame` run on the
// container's thread; `advance`, `processFrame` and `processStatus` on the
// analyzer's own thread; `getStats` on the thread that publishes statistics;
// `setState` on any of these. `statsLock_` guards `stats_` (state and reason
// included); `curStats_.metadata_bytes` and `.events` change only atomically.
// `pushTime_`, `curLatency` and the latency counters are touched only under the
// module's queue lock.
#ifndef OSTRAVINE_ANALYZER_H
#define OSTRAVINE_ANALYZER_H

#include <ctime>
#include <deque>
#include <string>

#include <boost/format.hpp>
#include <boost/shared_ptr.hpp>
#include <db.h>

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Mutex.h"
#include "OstravineApi.h"
#include "Time_Val.h"
#include "TmpFileLogger.h"
#include "json_helpers.h"
#include "quex/config.h"
#include "quex/json.h"
#include "quex/stats.h"

namespace ostravine {

// Exported texts.
OSTRAVINE_API extern const char* const k_msg_fmt;            // "%s%s(%d%%)"
OSTRAVINE_API extern const char* const kBDB_FILENAME;        // "watchlist.bdb"
OSTRAVINE_API extern const char* const k_failed_to_open_db;  // reason of state 5
OSTRAVINE_API extern const char* const k_abnormal_closure;   // reason of state 5 or 6
OSTRAVINE_API extern const char* const k_missing_config;     // reason of state 5
// The host's variable-data directory + "/conf", built when torvane is loaded.
OSTRAVINE_API extern std::string k_quex_conf_dir;

// The text of the calling thread's current errno, as a new shared text.
OSTRAVINE_API boost::shared_ptr<std::string> last_error_message();

// One statistics period (30 seconds unless set otherwise) of frame rates.
struct RangeElem {
    float min;
    float max;
    float avg;
};

class OSTRAVINE_API Analyzer : public CompositeModule {
public:
    // Does all the configuration work before it returns; may block on the REST
    // call and on the discovery program. parent is the channel's container (or
    // null); cfg is borrowed for the analyzer's life. All texts are copied.
    Analyzer(CompositeModule* parent, quex_category* cfg, const std::string& objId,
             const std::string& engineId, const std::string& name, MediaFrame::STREAM_NUM streamnum,
             unsigned minFps, unsigned maxFps, const std::string& plugin, unsigned version,
             const std::string& configuration, const std::string& changed,
             const std::string& schemaVer, const std::string& libraryPath);
    virtual ~Analyzer();

    // Hands a taken frame (by reference; the queue keeps its own share) to the queue.
    void pushFrame(CPMediaFrame& frame) override;
    // Whether the analyzer takes this frame (by reference, not kept); runs the
    // frame-rate windows and statistics periods.
    bool isReady(CPMediaFrame& frame) override;
    // Measures the latency of a result frame (by reference) and offers it to the children.
    int32_t advance(CPMediaFrame& frame) override;
    // Back to the just-started pacing and measuring state; always true.
    virtual bool resetConfig();

    // "STOPPED", "ON", "BROKEN", "FREEZED" or "OFF"; a static text. A member
    // operation: engine libraries call it with the analyzer as `this`.
    const char* stateToText(quex_device_state state);
    // Sets state and reason (by reference, copied); reports a change of the
    // state text as an audit entry.
    void setState(quex_device_state state, const std::string& reason);
    // True when status (borrowed) is null; otherwise marks the engine BROKEN
    // and returns false.
    bool processStatus(const quex_json* status);
    // Copies the published statistics into rec (borrowed); null is ignored.
    void getStats(quex_1vae_stats* rec);
    // Average push-to-result latency since the last resetConfig.
    Delay_Interval getAvgLatency() const;

    // The base analyzer's frame step: processes the engine's metadata on the
    // frame (by reference) and returns a handle to the same frame. Sets *res to
    // -1 when the metadata carries an engine status (the engine failed), and
    // leaves it untouched otherwise.
    CPMediaFrame processFrame(CPMediaFrame& frame, int* res) override;
    // Checks one result object (borrowed, rewritten in place) and sends it on by
    // its version: 6 and later to the audit log, 5 and lower through the
    // number-plate logic. The frame is taken by reference and not kept.
    void processMetadata(quex_json* metadata, CPMediaFrame& frame);
    // The number-plate logic of result objects of version 5 and lower
    // (metadata borrowed and rewritten in place; frame by reference, not read);
    // version5 adds the event classes and publishes the object.
    void processMetadataV5AndLower(quex_json* metadata, CPMediaFrame& frame, bool version5);

    // Joins the watchlist store read-only, once; true when it is open. A later
    // call tries nothing again and reports the outcome of that attempt.
    bool dbOpen();
    // Looks key (by reference) up; true when found. The value then lies at
    // dbData_ (data and stored size, the terminating NUL included) until the
    // next look-up.
    bool getFromDB(const std::string& key);
    // Checks the engine configuration; called once by the constructor.
    void parseEngineSpecificConfig();

    boost::format msgFmt_;
    quex_category* cfg_;
    std::string objId_;
    std::string engineId_;
    quex_json* config_;
    quex_json* discovery_;
    Time_Val nextExpected;
    Time_Val pushTime_;
    Delay_Interval curLatency;
    Delay_Interval fullLatency;
    uint32_t latencyCount_;
    uint32_t latencySumUs_;
    unsigned minFps_;
    unsigned maxFps_;
    int processingMode_;
    bool keyFramesOnly_;
    int maxWidth_;
    int32_t pixelFormat_;
    bool yv12_;
    MediaFrame::MEDIA_TYPE inputKind_;
    bool initPending_;
    bool dbTried_;
    int eventPolicyAlert_;
    MediaFrame::STREAM_NUM streamNum_;
    void* dbRecord_;
    DB* db_;
    DB_ENV* dbEnv_;
    DBT dbKey_;
    DBT dbData_;
    TmpFileLogger* tmpLog_;
    std::string schemaVer_;
    float curFps;
    uint32_t fpsWindowFrames_;
    Mutex statsLock_;
    time_t onTime_;
    time_t lastFpsTime_;
    time_t periodStart_;
    time_t lastCheck_;
    quex_1vae_stats stats_;
    quex_1vae_stats curStats_;
    std::deque<RangeElem> fpsHistory_;

protected:
    // Takes the picture format an engine names (format borrowed; a text
    // "YUV420P", "YV12", "RGB24" or "BGR24" in any case) into pixelFormat_ and
    // yv12_; anything but a text changes nothing. Another word logs an error,
    // sets pixelFormat_ to -1 and returns false. *word (when given) receives
    // the upper-cased text, or "" for no text. Used by discovery and by an
    // engine process's hello.
    bool takePixelFormat(const quex_json* format, std::string* word = nullptr);

private:
    // Steps of the constructor.
    void configure(const std::string& plugin, unsigned version, const std::string& configuration,
                   const std::string& changed);
    bool loadSavedConfig(const std::string& path, const std::string& configuration,
                         const std::string& changed);
    void fetchConfig(const std::string& path, const std::string& plugin, unsigned version,
                     const std::string& configuration, const std::string& changed);
    void runDiscovery();
    void applyRuntimeSettings();
    // The end of a statistics period: publishes the period into stats_.
    void endPeriod(time_t now);
    // Releases what the analyzer owns; the destructor and a throwing constructor use it.
    void releaseOwned();
};

} // namespace ostravine

#endif
