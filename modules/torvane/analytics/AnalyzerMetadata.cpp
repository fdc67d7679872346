// Analyzer: the post-processing of the engines' result metadata.
//
// processFrame takes the engine's metadata off a frame, sends every result
// object through processMetadata and puts what is left back on the frame.
// Result objects of version 6 and later are published to the audit log as the
// engine made them; version 5 and lower go through the number-plate logic
// (plate text, watchlist matching against the store the Watchlists Replicator
// writes, miss action, event classes), and version 5 is then published.
//
// Ownership: the result objects are borrowed and rewritten in place. Each item
// of a result's "list" gives up its "meta" and "temp" members; the walk holds
// one reference to each while it handles the item and releases it when the
// item is done, whatever happened. A meta object that ends up in the result's
// "meta" array is appended with a reference of its own.
//
// Threads: the analyzer's own thread only (the composite module loop, or the
// engine-process exchange of Analyzer64). The store handles and `msgFmt_`
// belong to that thread; only the two statistics counters are shared, and
// they change atomically.
#include "Analyzer.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AnalyzerLog.h"
#include "quex/audit.h"

namespace ostravine {

namespace {

const char* const k_miss_action_key = "__LPR__";

// One owned reference to a JSON value, released when the holder goes.
class JsonRef {
public:
    explicit JsonRef(quex_json* value = nullptr) : value_(value) {}
    ~JsonRef() { quex_json_unref(value_); }
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    quex_json* get() const { return value_; }
    void reset(quex_json* value) {
        quex_json_unref(value_);
        value_ = value;
    }

private:
    quex_json* value_;
};

bool isText(const quex_json* value) {
    return value && quex_json_typeof(value) == QUEX_JSON_STRING;
}

bool isInteger(const quex_json* value) {
    return value && quex_json_typeof(value) == QUEX_JSON_INTEGER;
}

bool isObject(const quex_json* value) {
    return value && quex_json_typeof(value) == QUEX_JSON_OBJECT;
}

bool isArray(const quex_json* value) {
    return value && quex_json_typeof(value) == QUEX_JSON_ARRAY;
}

std::string_view textOf(const quex_json* value) {
    return std::string_view(quex_json_string_get(value), quex_json_string_length(value));
}

bool textEquals(const quex_json* value, std::string_view expected) {
    return isText(value) && textOf(value) == expected;
}

// A JSON text for a log line; values that are not containers are shown too.
std::string dumpForLog(const quex_json* value) {
    char* text = quex_json_dump_string_format(value, 0);
    if (!text)
        text = quex_json_dump_string_format(value, QUEX_JSON_ENCODE_ANY);
    std::string out = text ? text : "";
    quex_json_free(text);
    return out;
}

// The text of a value found in the store: its stored bytes less the last one,
// the terminating NUL that every value is written with. Only that many bytes
// are ever read, so a corrupt or foreign value without its NUL, or with NULs
// inside, is never read past its end. A value of size 0 is the empty text.
std::string_view storedText(const DBT& data) {
    if (!data.data || data.size == 0)
        return std::string_view("");
    return std::string_view(static_cast<const char*>(data.data), data.size - 1);
}

int logLength(std::string_view text) {
    return text.size() > INT32_MAX ? INT32_MAX : static_cast<int>(text.size());
}

// Parses a stored text. Null when it does not parse; `error` then tells why.
quex_json* parseStored(std::string_view text, quex_json_error& error) {
    std::memset(&error, 0, sizeof error);
    quex_json* value = quex_json_load_buf(text.data(), text.size(), &error);
    if (value && error.text[0] != '\0') {
        quex_json_unref(value);
        return nullptr;
    }
    return value;
}

// Adds the number of published events to the statistics; a failed publication
// (a negative answer) adds nothing.
void countEvents(quex_1vae_stats& stats, int published) {
    if (published > 0)
        __atomic_fetch_add(&stats.events, static_cast<uint32_t>(published), __ATOMIC_RELAXED);
}

// Watchlist records read for one result object. The plates of a result name few watchlists, so
// each record is read from the store and parsed once per result rather than once per plate;
// the next result reads the store again and sees what the replicator changed meanwhile. With
// debug lines on, every look-up goes to the store, so that each logs as before.
struct StoredWatchlist {
    bool found = false;
    std::string stored;           // the record's text, for the error lines
    JsonRef record;               // parsed, or null when it does not parse
    quex_json_error error{};      // why it did not parse
    bool hasBound = false;        // `bound` is known
    double bound = 0;             // the confidence a plate must exceed, from "far"
};
using WatchlistCache = std::map<std::string, StoredWatchlist>;

// The number-plate handling of one item of a result's "list". The item has
// already given up its "meta" (held in `meta`, an object) and its "temp"
// (`temp`); both stay the caller's.
class PlateItem {
public:
    PlateItem(Analyzer& analyzer, quex_json* item, quex_json* meta, quex_json* temp, bool version5,
              quex_json*& gathered, WatchlistCache& watchlists)
        : analyzer_(analyzer), item_(item), meta_(meta), version5_(version5), gathered_(gathered),
          watchlists_(watchlists), alpr_(quex_json_object_get(temp, "alpr")) {}

    void run() {
        if (version5_) {
            const quex_json* extId = quex_json_object_get(alpr_, "ext_id");
            if (isText(extId) && quex_json_string_length(extId) > 0)
                quex_json_object_set(meta_, "id", quex_json_ref(const_cast<quex_json*>(extId)));
        }
        plates_ = quex_json_object_get(alpr_, "plates");
        if (!isArray(plates_)) {
            if (quex_json_object_size(meta_) > 0)
                gather();
            return;
        }
        const quex_json* fresh = quex_json_object_get(alpr_, "new");
        const int freshType = quex_json_typeof(fresh);
        decided_ = fresh && (freshType == QUEX_JSON_TRUE || freshType == QUEX_JSON_FALSE);
        fresh_ = fresh && freshType == QUEX_JSON_TRUE;
        if (decided_)
            buildPlateText();
        matchWatchlists();
        decide();
    }

private:
    // The text of k_msg_fmt ("%s%s(%d%%)") appended straight to the plate text: formatting
    // through a stream per plate cost more than the store look-ups.
    void fill(const char* separator, const char* name, long long confidence) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, confidence).ptr;
        plateText_.append(separator).append(name).append("(").append(digits, end).append("%)");
    }

    void buildPlateText() {
        const quex_json* vc = quex_json_object_get(alpr_, "vc");
        if (isText(vc) && quex_json_string_length(vc) > 0)
            plateText_.append(textOf(vc)).append(". ");
        size_t count = quex_json_array_size(plates_) & ~static_cast<size_t>(1);
        if (count > 6)
            count = 6;
        for (size_t i = 0; i < count; i += 2) {
            const quex_json* plate = quex_json_array_get(plates_, i);
            const quex_json* confidence = quex_json_array_get(plates_, i + 1);
            if (isText(plate) && isInteger(confidence))
                fill(i != 0 ? ", " : "", quex_json_string_get(plate), quex_json_integer_get(confidence));
        }
        const quex_json* region = quex_json_object_get(alpr_, "region");
        if (quex_json_array_size(region) >= 2 && isText(quex_json_array_get(region, 0)) &&
            isInteger(quex_json_array_get(region, 1)))
            fill(". Region: ", quex_json_string_get(quex_json_array_get(region, 0)),
                 quex_json_integer_get(quex_json_array_get(region, 1)));
    }

    // The class object under the meta object's "cls", made when absent.
    quex_json* classes() {
        quex_json* cls = quex_json_object_get(meta_, "cls");
        if (!cls) {
            cls = quex_json_object_create();
            quex_json_object_set(meta_, "cls", cls);
        }
        return cls;
    }

    // The timing members of an event class (only decided reads get classes).
    void addTiming(quex_json* eventClass) {
        quex_json* inited = quex_json_object_get(alpr_, "inited_at");
        if (isText(inited)) {
            quex_json_object_set(eventClass, "inited_at", quex_json_ref(inited));
            quex_json* end = quex_json_object_get(alpr_, "end_at");
            if (fresh_)
                quex_json_object_set(eventClass, "created", quex_json_ref(inited));
            else if (isText(end))
                quex_json_object_set(eventClass, "created", quex_json_ref(end));
            else
                quex_json_object_set(eventClass, "new", quex_json_string_create("0"));
        } else {
            quex_json_object_set(eventClass, "new", quex_json_string_create(fresh_ ? "1" : "0"));
        }
    }

    void setEventClasses(const char* name, quex_json* eventClass, bool alert, const std::string& message) {
        addTiming(eventClass);
        quex_json* cls = classes();
        quex_json_object_set(cls, name, eventClass);
        quex_json* eventType = quex_json_object_create();
        quex_json_object_set(eventType, "val", quex_json_string_create(alert ? "1" : "2"));
        quex_json_object_set(cls, "EVENT-TYPE", eventType);
        quex_json* text = quex_json_object_create();
        quex_json_object_set(text, "text", quex_json_stringn_create(message.data(), message.size()));
        quex_json_object_set(cls, "message", text);
    }

    void gather() {
        if (!gathered_)
            gathered_ = quex_json_array_create();
        quex_json_array_append(gathered_, quex_json_ref(meta_));
    }

    void matchWatchlists() {
        if (!analyzer_.db_)
            return;
        const size_t pairs = quex_json_array_size(plates_) / 2;
        for (size_t k = 0; k < pairs; ++k)
            matchPair(quex_json_array_get(plates_, 2 * k), quex_json_array_get(plates_, 2 * k + 1));
    }

    void matchPair(quex_json* plate, const quex_json* confidence) {
        TmpFileLogger* log = analyzer_.tmpLog_;
        if (!isText(plate) || !isInteger(confidence)) {
            ANA_WARNING(log, "plate is not a string or confidence is not an integer\n");
            return;
        }
        const char* plateName = quex_json_string_get(plate);
        const long long percent = quex_json_integer_get(confidence);
        ANA_DEBUG(10, "Plate: %s (%ld%%)\n", plateName, static_cast<long>(percent));

        if (!analyzer_.getFromDB(std::string(textOf(plate))))
            return;
        quex_json_error error;
        std::string_view stored = storedText(analyzer_.dbData_);
        JsonRef entry(parseStored(stored, error));
        if (!entry.get()) {
            ANA_ERROR(log, "Fail to parse plate's '%.*s' value: %s (line: %d, column: %d, pos: %d)\n",
                      logLength(stored), stored.data(), error.text, error.line, error.column, error.position);
            return;
        }
        if (quex_json_array_size(entry.get()) < 2) {
            ANA_ERROR(log, "Plate's '%s' value '%.*s' is not an array or wrong formed\n", plateName,
                      logLength(stored), stored.data());
            return;
        }
        const quex_json* listKey = quex_json_array_get(entry.get(), 0);
        const quex_json* description = quex_json_array_get(entry.get(), 1);
        if (!isText(listKey) || !isText(description))
            throw std::invalid_argument("the entry record of plate '" + std::string(plateName) +
                                        "' holds a value that is not a text");
        const std::string watchlist(textOf(listKey));

        StoredWatchlist& read = readWatchlist(watchlist);
        if (!read.found)
            return;
        stored = read.stored;
        const JsonRef& record = read.record;
        if (!record.get()) {
            ANA_ERROR(log, "Fail to parse watchlist's '%s' value '%.*s': %s (line: %d, column: %d, pos: %d)\n",
                      watchlist.c_str(), logLength(stored), stored.data(), read.error.text, read.error.line,
                      read.error.column, read.error.position);
            return;
        }
        if (analyzerDebugOn(10)) {
            const std::string text = dumpForLog(record.get());
            ANA_DEBUG(10, "Watchlist's '%s' info: %s\n", watchlist.c_str(), text.c_str());
        }
        if (!isObject(record.get()) || quex_json_object_size(record.get()) == 0) {
            ANA_ERROR(log, "Watchlist's '%s' value '%.*s' is not an object or empty\n", watchlist.c_str(),
                      logLength(stored), stored.data());
            return;
        }
        ANA_DEBUG(10, "Found plate '%s' in watchlist '%s'\n", plateName, watchlist.c_str());

        // A "far" that is no number throws here, for every plate that meets it.
        if (!read.hasBound) {
            read.bound = (1.0 - json_to_double(quex_json_object_get(record.get(), "far"))) * 100.0;
            read.hasBound = true;
        }
        if (!(static_cast<double>(percent) > read.bound))
            return;
        const quex_json* action = quex_json_object_get(record.get(), "a");
        if (!alert_ && textEquals(action, "alert"))
            alert_ = true;
        if (!decided_ || hasEvent_)
            return;
        if (textEquals(action, "ignore"))
            return;

        const quex_json* listName = quex_json_object_get(record.get(), "n");
        const std::string name = isText(listName) ? std::string(textOf(listName)) : std::string();
        std::string message = "LPR";
        if (name.empty())
            message += ". ";
        else
            message.append(" list '").append(name).append("' / '").append(textOf(description)).append("'. ");
        message += plateText_;

        if (version5_) {
            quex_json* hit = quex_json_object_create();
            quex_json_object_set(hit, "val", quex_json_ref(plate));
            quex_json_object_set(hit, "src", quex_json_string_create("rule"));
            quex_json_object_set(hit, "rule", quex_json_stringn_create(name.data(), name.size()));
            quex_json_object_set(hit, "conf", quex_json_string_create(std::to_string(percent).c_str()));
            setEventClasses("LPR-WL", hit, alert_, message);
            gather();
        }
        hasHit_ = true;
        hasEvent_ = true;
    }

    StoredWatchlist& readWatchlist(const std::string& watchlist) {
        const auto known = watchlists_.find(watchlist);
        if (known != watchlists_.end()) {
            if (!analyzerDebugOn(10))
                return known->second;
            watchlists_.erase(known);  // read again, so that the look-up logs
        }
        StoredWatchlist& read = watchlists_[watchlist];
        read.found = analyzer_.getFromDB(watchlist);
        if (read.found) {
            read.stored.assign(storedText(analyzer_.dbData_));
            read.record.reset(parseStored(read.stored, read.error));
        }
        return read;
    }

    void setTrigger(bool value) {
        if (quex_json_object_get(item_, "visual"))
            quex_json_object_set(item_, "trig", quex_json_boolean_create(value ? 1 : 0));
    }

    void decide() {
        if (hasHit_ || !decided_) {
            setTrigger(alert_);
            return;
        }
        const std::string message = "LPR. " + plateText_;
        bool alert;
        if (analyzer_.db_ && analyzer_.getFromDB(k_miss_action_key)) {
            const std::string_view action = storedText(analyzer_.dbData_);
            ANA_DEBUG(10, "Found miss action: %.*s, size=%d\n", logLength(action), action.data(),
                      static_cast<int>(analyzer_.dbData_.size));
            if (action == "event") {
                alert = false;
            } else if (action == "alert") {
                alert = true;
            } else {
                if (version5_ && quex_json_object_size(meta_) > 0)
                    gather();
                return;
            }
        } else {
            alert = analyzer_.eventPolicyAlert_ != 0;
        }
        setTrigger(alert);
        if (version5_) {
            setEventClasses("LPR-plate", quex_json_object_create(), alert, message);
            gather();
        }
    }

    Analyzer& analyzer_;
    quex_json* item_;
    quex_json* meta_;
    const bool version5_;
    quex_json*& gathered_;
    WatchlistCache& watchlists_;
    const quex_json* alpr_;
    quex_json* plates_ = nullptr;
    bool decided_ = false;
    bool fresh_ = false;
    bool alert_ = false;
    bool hasHit_ = false;
    bool hasEvent_ = false;
    std::string plateText_;
};

} // namespace

CPMediaFrame Analyzer::processFrame(CPMediaFrame& frame, int* res) {
    if (!frame->jsObjectsData)
        return frame;
    const quex_json* status = quex_json_object_get(frame->jsObjectsData, "status");
    if (status && !processStatus(status)) {
        *res = -1;
        quex_json_object_del(frame->jsObjectsData, "status");
        return frame;
    }

    // The frame's reference becomes ours; the frame is left without metadata.
    JsonRef metadata(frame->jsObjectsData);
    frame->jsObjectsData = nullptr;

    ANA_DEBUG(10, "Analyzer return status 'ok', let's parse it\n");
    if (analyzerDebugOn(16)) {
        const std::string text = dumpForLog(metadata.get());
        ANA_DEBUG(16, "[%ld.%06ld] => METADATA from analyzer '%s': %s\n", static_cast<long>(frame->pts.tv_sec),
                  static_cast<long>(frame->pts.tv_usec), name().c_str(), text.c_str());
    }

    if (isArray(metadata.get())) {
        for (size_t i = 0; i < quex_json_array_size(metadata.get()); ++i)
            processMetadata(quex_json_array_get(metadata.get(), i), frame);
    } else {
        processMetadata(metadata.get(), frame);
    }

    appendObjectsData(&frame->jsObjectsData, metadata.get());
    const size_t bytes = quex_json_size_format(frame->jsObjectsData, 0);
    __atomic_fetch_add(&curStats_.metadata_bytes, static_cast<uint32_t>(bytes), __ATOMIC_RELAXED);
    return frame;
}

void Analyzer::processMetadata(quex_json* metadata, CPMediaFrame& frame) {
    const quex_json* version = quex_json_object_get(metadata, "ver");
    if (!isInteger(version) || !textEquals(quex_json_object_get(metadata, "type"), "result")) {
        const std::string text = dumpForLog(metadata);
        ANA_ERROR(tmpLog_, "Skipped wrongly formed metadata: %s\n", text.c_str());
        return;
    }
    const int32_t ver = static_cast<int32_t>(quex_json_integer_get(version));
    if (ver > 5) {
        const char* ids[] = {objId_.c_str()};
        countEvents(curStats_, quex_auditlog_push_from_metadata(6, metadata, ids, 1));
        return;
    }
    processMetadataV5AndLower(metadata, frame, ver == 5);
}

void Analyzer::processMetadataV5AndLower(quex_json* metadata, CPMediaFrame&, bool version5) {
    quex_json* list = quex_json_object_get(metadata, "list");
    if (!isObject(list) || quex_json_object_size(list) == 0)
        return;

    std::vector<std::string> removed;
    quex_json* gathered = nullptr;
    WatchlistCache watchlists;
    for (quex_json_iter* it = quex_json_object_iter(list); it; it = quex_json_object_iter_next(list, it)) {
        const char* key = quex_json_object_iter_key(it);
        quex_json* item = quex_json_object_iter_value(it);
        if (!isObject(item)) {
            removed.emplace_back(key);
            continue;
        }
        JsonRef meta;
        JsonRef temp;
        try {
            meta.reset(quex_json_ref(quex_json_object_get(item, "meta")));
            temp.reset(quex_json_ref(quex_json_object_get(item, "temp")));
            quex_json_object_del(item, "meta");
            quex_json_object_del(item, "temp");
            if (quex_json_object_size(item) == 0)
                removed.emplace_back(key);
            if (!temp.get())
                continue;
            if (!isObject(meta.get()))
                meta.reset(quex_json_object_create());
            PlateItem(*this, item, meta.get(), temp.get(), version5, gathered, watchlists).run();
        } catch (const std::runtime_error& e) {
            ANA_ERROR(tmpLog_, "runtime_error on parsing json: %s\n", e.what());
        } catch (const std::exception& e) {
            ANA_ERROR(tmpLog_, "exception caught while parsing json: %s\n", e.what());
        } catch (...) {
            ANA_ERROR(tmpLog_, "Unknown exception caught\n");
        }
    }

    for (const std::string& key : removed)
        quex_json_object_del(list, key.c_str());
    if (gathered) {
        if (quex_json_array_size(gathered) > 0)
            quex_json_object_set(metadata, "meta", gathered);
        else
            quex_json_unref(gathered);
    }
    if (version5) {
        const char* ids[] = {objId_.c_str()};
        countEvents(curStats_, quex_auditlog_push_from_metadata(6, metadata, ids, 1));
    }
}

} // namespace ostravine
