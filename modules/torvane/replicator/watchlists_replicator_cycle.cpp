// The replication cycle: asks the server's watchlist API ("api-watchlist") for the updates since
// the stored time stamp, the list of watchlists, the watchlist types and each type's miss
// action; stores the miss actions, removes watchlists that disappeared, stores every update with
// its entries, hands facial watchlists to the face tree under its lock, and records what it has
// seen for the next cycle.
// Ownership: every reply, dump and parsed record of a cycle is the cycle's and is released on
// every way out of it; the store and the face tree are the replicator's.
// Threads: the replicator thread only; the stop flag cancels a running request.

#include "json_helpers.h"
#include "watchlists_replicator_internal.h"

#include <quex/base64.h>
#include <quex/json.h>
#include <quex/log.h>
#include <quex/memory.h>
#include <quex/rest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <set>

#include <boost/interprocess/exceptions.hpp>
#include <boost/lexical_cast.hpp>

namespace ostravine::replicator {

const char* const k_updated_at_key = "__updated_at__";
const char* const k_prev_wl_json_key = "__prev_wl_json__";
const char* const k_prev_wl_ids_key = "__prev_wl_ids__";
const char* const k_pending_removals_key = "__pending_removals__";
const char* const k_pending_deletions_key = "__pending_deletions__";

bool is_bookkeeping_key(const std::string& key)
{
    return key == k_updated_at_key || key == k_prev_wl_json_key || key == k_prev_wl_ids_key ||
           key == k_pending_removals_key || key == k_pending_deletions_key;
}

// Miss-action keys are "__" + type name + "__", so every key of that shape may be one.
bool is_reserved_key(const std::string& key)
{
    return is_bookkeeping_key(key) ||
           (key.size() >= 4 && key.compare(0, 2, "__") == 0 &&
            key.compare(key.size() - 2, 2, "__") == 0);
}

namespace {

const char* const k_api_name = "api-watchlist";
const std::string updates_url_prefix = "/api/watchlist/updates?ts=";
const std::string miss_action_url_prefix = "/api/watchlist/miss/action/";
const char* const k_watchlists_path = "/api/watchlist/watchlist";
const char* const k_types_path = "/api/watchlist/types";

boost::format wl_id_fmt("{\"a\":\"%1%\",\"d\":\"%2%\",\"far\":\"%3%\",\"n\":\"%4%\",\"t\":\"%5%\",\"e\":[%6%]}");

template <typename... Args>
std::string render(boost::format& fmt, const Args&... args)
{
    fmt.clear();
    (fmt % ... % args);
    return fmt.str();
}

const char* ellipsis(std::size_t n)
{
    return n > 1024 ? "..." : "";
}

// An entry record, the text "[\"%s\",\"%s\"]" of the entry's watchlist id and description
// (both escaped). Written directly, as a first cycle makes one per entry and boost::format
// costs more than the store's put.
std::string entry_fmt(const char* wl_id, const char* description)
{
    const std::size_t wl_size = std::strlen(wl_id), description_size = std::strlen(description);
    std::string record;
    record.reserve(wl_size + description_size + 8);
    record += "[\"";
    appendJsonEscaped(record, wl_id, wl_size);
    record += "\",\"";
    appendJsonEscaped(record, description, description_size);
    record += "\"]";
    return record;
}

// Appends the element "%s\"%s\"" of a watchlist record's "e" list to `list_text` (a reference,
// changed): a comma unless it is the first, then the escaped key in quotation marks.
void entry_in_arr_fmt(std::string& list_text, const std::string& key)
{
    if (!list_text.empty()) list_text += ',';
    list_text += '"';
    appendJsonEscaped(list_text, key.data(), key.size());
    list_text += '"';
}

// A JSON value of the cycle's own, released when it goes.
struct Json {
    quex_json* value = nullptr;
    Json() = default;
    explicit Json(quex_json* v) : value(v) {}
    ~Json() { quex_json_unref(value); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

// A host text of the cycle's own, released when it goes; "" while null.
struct Dump {
    char* text = nullptr;
    explicit Dump(const quex_json* value) : text(quex_json_dump_string_format(value, 0)) {}
    ~Dump() { quex_json_free(text); }
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;
    const char* c_str() const { return text ? text : ""; }
};

// The dump of a value that is only logged: made when a line first needs it. The value does not
// change during the cycle, so the text is the one a dump made at once would be; the updates of
// a first cycle are the whole watchlists, and their dump cost more than storing them.
class DumpWhenLogged {
public:
    explicit DumpWhenLogged(const quex_json* value) : value_(value) {}
    const char* c_str() const
    {
        if (!dump_) dump_.emplace(value_);
        return dump_->c_str();
    }

private:
    const quex_json* value_;
    mutable std::optional<Dump> dump_;
};

std::string stored_value()
{
    return value_buf ? std::string(value_buf) : std::string();
}

// The text elements of a JSON array, in order; other elements (and a non-array) give none.
std::vector<std::string> string_elements(const quex_json* array)
{
    std::vector<std::string> texts;
    const std::size_t n = quex_json_array_size(array);
    for (std::size_t k = 0; k < n; ++k) {
        quex_json* element = quex_json_array_get(array, k);
        if (quex_json_is_string(element)) texts.emplace_back(quex_json_string_get(element));
    }
    return texts;
}

// A new JSON array of `texts` (the caller's reference).
quex_json* string_array(const std::vector<std::string>& texts)
{
    quex_json* array = quex_json_array_create();
    for (const auto& text : texts)
        quex_json_array_append(array, quex_json_string_create(text.c_str()));
    return array;
}

// Appends `text` to `texts` unless it is there already.
void append_once(std::vector<std::string>& texts, const std::string& text)
{
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
}

// One request of the cycle. True when a whole JSON reply arrived; it then goes into `reply`.
bool request(const std::string& path, Json& reply)
{
    quex_json* json = nullptr;
    const int rc = quex_api_call(api_client, k_api_name, path.c_str(), "", nullptr, &json, nullptr,
                                 &replicator_stop);
    reply.value = json;
    return rc != 0 && json != nullptr;
}

// The time stamp of the next updates request: the stored one when it is a signed 64-bit decimal
// (it goes into the request's URL), else "0".
std::string stored_time_stamp()
{
    if (!get_from_db(k_updated_at_key)) return "0";
    const std::string text = stored_value();
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        WLR_ERROR("Ignoring stored time stamp '%.1024s': not a decimal number\n", text.c_str());
        return "0";
    }
    return std::to_string(value);
}

// The entry key of a number-plate (or other non-facial) entry: the base64 decoding of `text`
// up to its first NUL.
std::string decode_entry_key(const char* text)
{
    const std::size_t max = 3 * std::strlen(text) / 4;
    auto* buffer =
        static_cast<unsigned char*>(__quex_calloc(max + 1, 1, k_log_file, __LINE__, __func__));
    if (!buffer) return std::string();
    quex_base64decode(buffer, text, static_cast<int>(max));
    std::string key(reinterpret_cast<const char*>(buffer));
    __quex_free(buffer, k_log_file, __LINE__, __func__);
    return key;
}

// Keys of records still to delete, by the id of the watchlist that let go of them (the key may
// be that watchlist's own record).
using PendingDeletions = std::map<std::string, std::vector<std::string>>;

// What the update steps gather for the face tree and the bookkeeping.
struct CycleState {
    const DumpWhenLogged* updates_dump = nullptr;
    const std::set<std::string>* current = nullptr;  // ids of the watchlists data
    quex_json* facial_entries = nullptr;  // the cycle's array, entries held by reference
    std::vector<std::string> persons_to_delete;
    std::map<std::string, std::string> facial_info;
    long long max_updated_at = 0;
    bool write_status = true;
    // The records the store would not delete (or hand over), by the watchlist that let go of
    // them: stored under `__pending_deletions__` and tried again by every later cycle. Kept apart
    // from the lists' records, so that a deleted list's record can go and its left plates find
    // no list to hit with.
    PendingDeletions pending_deletions;
    PendingDeletions pending_deletions_before;  // as the cycle found them stored
    // The entry keys that the stored record of each current watchlist lists: read from the store
    // once, when first needed, and kept in step with the records the cycle writes, so that a
    // dropped entry does not make every other list's record be read and parsed again.
    std::optional<std::map<std::string, std::set<std::string>>> listed;
};

// The entry keys that the stored record of watchlist `wl_id` lists in its "e" array.
std::set<std::string> stored_listed_keys(const std::string& wl_id)
{
    if (!get_from_db(wl_id)) return {};
    Json record(quex_json_load_string(value_buf, nullptr));
    const std::vector<std::string> keys = string_elements(quex_json_object_get(record.value, "e"));
    return std::set<std::string>(keys.begin(), keys.end());
}

std::map<std::string, std::set<std::string>>& listed_keys(CycleState& cycle)
{
    if (!cycle.listed) {
        cycle.listed.emplace();
        for (const auto& id : *cycle.current) (*cycle.listed)[id] = stored_listed_keys(id);
    }
    return *cycle.listed;
}

// The record under `key` was replaced by one listing `keys` (none when it is no watchlist
// record, or was deleted): keys form one name space, so an entry record may replace a list's.
void record_replaced(CycleState& cycle, const std::string& key, std::set<std::string> keys = {})
{
    if (!cycle.listed) return;
    const auto it = cycle.listed->find(key);
    if (it != cycle.listed->end()) it->second = std::move(keys);
}

// Deletes the entry record `key` that watchlist `wl_id` no longer lists, unless the record now
// names another watchlist, which owns the key. A key that another current watchlist still lists
// is handed to that list instead: one record serves every list holding the key. False when the
// store refused the deletion or the hand-over: the record still names `wl_id` then.
bool delete_entry_of(const std::string& key, const std::string& wl_id, CycleState& cycle)
{
    if (is_reserved_key(key)) {
        WLR_ERROR("Refusing to delete entry='%s': it is a reserved key\n", key.c_str());
        return true;
    }
    if (!get_from_db(key)) {
        del_from_db(key, false);  // logs the absence
        return true;
    }
    Json record(quex_json_load_string(value_buf, nullptr));
    quex_json* owner = quex_json_array_get(record.value, 0);
    if (quex_json_is_array(record.value) && quex_json_is_string(owner) &&
        wl_id != quex_json_string_get(owner)) {
        WLR_NOTICE("Keeping entry='%s': it belongs to watchlist_id='%s'\n", key.c_str(),
                   quex_json_string_get(owner));
        return true;
    }
    // The other list's own description of the entry is not stored; the record's is kept.
    quex_json* description = quex_json_array_get(record.value, 1);
    const std::string text =
        quex_json_is_string(description) ? quex_json_string_get(description) : "";
    for (const auto& [other, keys] : listed_keys(cycle)) {
        if (other == wl_id || !keys.count(key)) continue;
        WLR_NOTICE("Keeping entry='%s' for watchlist_id='%s', which still lists it\n", key.c_str(),
                   other.c_str());
        if (!put_into_db(key, entry_fmt(other.c_str(), text.c_str()))) return false;
        record_replaced(cycle, key);
        return true;
    }
    // The record was found above, so a deletion that did not happen is a failed write.
    if (!del_from_db(key, false)) return false;
    record_replaced(cycle, key);
    return true;
}

// Keeps the deletion of `key`, let go of by watchlist `wl_id`, for the next cycle.
void keep_pending_deletion(const std::string& key, const std::string& wl_id, CycleState& cycle)
{
    append_once(cycle.pending_deletions[wl_id], key);
}

// A deletion that the store refused for the first time: it fails the cycle and is tried again
// by the next ones.
void defer_deletion(const std::string& key, const std::string& wl_id, CycleState& cycle)
{
    cycle.write_status = false;
    keep_pending_deletion(key, wl_id, cycle);
}

void remember_removal(CycleState& cycle, const std::string& path)
{
    append_once(cycle.persons_to_delete, path);
}

// The highest "updated_at" of the cycle's updates decides the next request's time stamp.
void note_updated_at(quex_json* update, CycleState& cycle)
{
    quex_json* updated_at = quex_json_object_get(update, "updated_at");
    if (quex_json_is_integer(updated_at))
        cycle.max_updated_at = std::max(cycle.max_updated_at, quex_json_integer_get(updated_at));
    else
        WLR_ERROR("'updated_at' value is null or not an integer\n");
}

// The update's watchlist id, or nothing when it cannot name a record of its own: an empty id or
// one of the store's reserved keys would overwrite the bookkeeping.
std::optional<std::string> update_watchlist_id(quex_json* update, std::size_t i,
                                               const CycleState& cycle)
{
    quex_json* wl = quex_json_object_get(update, "watchlist_id");
    if (!quex_json_is_string(wl)) {
        WLR_ERROR("watchlist_id[%zu] is null or not a string: %s\n", i, cycle.updates_dump->c_str());
        return std::nullopt;
    }
    std::string id = quex_json_string_get(wl);
    if (id.empty() || is_reserved_key(id)) {
        WLR_ERROR("Refusing watchlist_id='%s': it is empty or a reserved key\n", id.c_str());
        return std::nullopt;
    }
    return id;
}

// The entry keys that the stored record of watchlist `id` lists, held by `record`; null when
// there is no readable record, so that nothing is taken for deleted.
quex_json* stored_entry_keys(const std::string& id, Json& record)
{
    if (!get_from_db(id)) return nullptr;
    record.value = quex_json_load_string(value_buf, nullptr);
    if (!quex_json_is_object(record.value)) {
        WLR_ERROR("Fail to parse json or it is not an object: '%.1024s%s'\n", value_buf,
                  ellipsis(value_len));
        return nullptr;
    }
    quex_json* keys = quex_json_object_get(record.value, "e");
    if (!quex_json_is_array(keys)) {
        WLR_ERROR("Entries for watchlist_id='%s' is null or not an array\n", id.c_str());
        return nullptr;
    }
    return keys;
}

// Stores one entry record per usable entry of the update and returns the keys stored, with the
// watchlist record's "e" text in `list_text`. A facial entry also goes to the face tree.
std::set<std::string> store_entries(quex_json* update, const std::string& id, bool facial,
                                    std::string& list_text, CycleState& cycle)
{
    std::set<std::string> keys;
    quex_json* entries = quex_json_object_get(update, "entries");
    const std::size_t entry_count = quex_json_array_size(entries);
    for (std::size_t k = 0; k < entry_count; ++k) {
        quex_json* x = quex_json_array_get(entries, k);
        quex_json* x_wl = quex_json_object_get(x, "watchlist_id");
        quex_json* x_id = quex_json_object_get(x, "watchlist_entry_id");
        quex_json* x_entry = quex_json_object_get(x, "entry");
        quex_json* x_description = quex_json_object_get(x, "description");
        // A non-facial entry's key is its first element, which must be a base64 text.
        quex_json* first = quex_json_array_get(x_entry, 0);
        if (!quex_json_is_string(x_wl) || !quex_json_is_string(x_id) ||
            quex_json_array_size(x_entry) == 0 || !quex_json_is_string(x_description) ||
            (!facial && !quex_json_is_string(first))) {
            WLR_ERROR("Fail to process entry[%zu]\n", k);
            continue;
        }
        const std::string key =
            facial ? quex_json_string_get(x_id) : decode_entry_key(quex_json_string_get(first));
        if (key.empty()) {
            WLR_ERROR("Fail to process entry[%zu]\n", k);
            continue;
        }
        if (is_reserved_key(key)) {
            WLR_ERROR("Refusing entry='%s' of watchlist_id='%s': it is a reserved key\n",
                      key.c_str(), id.c_str());
            continue;
        }
        keys.insert(key);
        entry_in_arr_fmt(list_text, key);
        if (!put_into_db(key, entry_fmt(quex_json_string_get(x_wl),
                                        quex_json_string_get(x_description)))) {
            cycle.write_status = false;
            continue;
        }
        record_replaced(cycle, key);
        if (facial) quex_json_array_append(cycle.facial_entries, quex_json_ref(x));
    }
    return keys;
}

// Deletes the entries that the stored record listed and the update no longer does; a facial
// one also leaves the face tree.
void delete_dropped_entries(quex_json* previous_keys, const std::set<std::string>& kept,
                            const std::string& id, bool facial, CycleState& cycle)
{
    const std::size_t previous_count = quex_json_array_size(previous_keys);
    for (std::size_t k = 0; k < previous_count; ++k) {
        quex_json* element = quex_json_array_get(previous_keys, k);
        if (!quex_json_is_string(element)) continue;
        const std::string key = quex_json_string_get(element);
        if (kept.count(key)) continue;
        WLR_NOTICE("Removing deleted entry='%s' from db...\n", key.c_str());
        if (!delete_entry_of(key, id, cycle)) defer_deletion(key, id, cycle);
        if (facial) remember_removal(cycle, id + "/" + key);
    }
}

// Writes the watchlist's own record (and, for a facial list, its face-tree info) once its
// entries are in; an update without the record's fields writes none, and its entries stay.
void store_watchlist_record(quex_json* update, const std::string& id, bool facial,
                            const std::string& list_text, const std::set<std::string>& keys,
                            CycleState& cycle)
{
    quex_json* type = quex_json_object_get(update, "watchlist_type_id");
    quex_json* name = quex_json_object_get(update, "name");
    quex_json* action = quex_json_object_get(update, "action");
    quex_json* description = quex_json_object_get(update, "description");
    quex_json* threshold = quex_json_object_get(update, "threshold");
    double far = 0.0;
    bool usable = quex_json_is_string(name) && quex_json_is_string(action) &&
                  quex_json_is_string(description) && quex_json_is_integer(type) &&
                  (quex_json_is_string(threshold) || quex_json_is_number(threshold));
    if (usable) {
        try {
            far = json_to_double(threshold);
        } catch (const boost::bad_lexical_cast&) {
            usable = false;  // a threshold text that is not a number
        }
    }
    if (!usable) {
        WLR_ERROR("Wrong jsUpdWl data\n");
        return;
    }
    const long long type_id = quex_json_integer_get(type);
    if (facial) {
        cycle.facial_info[id] =
            render(facial_wl_info_fmt, one_line(quex_json_string_get(action)),
                   one_line(quex_json_string_get(name)),
                   one_line(quex_json_string_get(description)), far);
    }
    if (!put_into_db(id, render(wl_id_fmt, jsonEscape(quex_json_string_get(action)),
                                jsonEscape(quex_json_string_get(description)), far,
                                jsonEscape(quex_json_string_get(name)), type_id, list_text)))
        cycle.write_status = false;
    else
        record_replaced(cycle, id, keys);
}

// One update of the cycle: the watchlist's entries first, then the entries it dropped, then its
// own record, so that the record never lists a key whose entry is not stored.
void process_update(quex_json* update, std::size_t i, CycleState& cycle)
{
    note_updated_at(update, cycle);
    const std::optional<std::string> id = update_watchlist_id(update, i, cycle);
    if (!id) return;
    WLR_NOTICE("Processing watchlist_id='%s'...\n", id->c_str());

    Json previous;
    quex_json* previous_keys = stored_entry_keys(*id, previous);
    quex_json* type = quex_json_object_get(update, "watchlist_type_id");
    const bool facial = quex_json_is_integer(type) && quex_json_integer_get(type) == 2;

    std::string list_text;
    const std::set<std::string> kept = store_entries(update, *id, facial, list_text, cycle);
    delete_dropped_entries(previous_keys, kept, *id, facial, cycle);
    store_watchlist_record(update, *id, facial, list_text, kept, cycle);
}

// Stores the miss action of every watchlist type. False when a request failed or the last write
// of the loop failed.
bool replicate_miss_actions(quex_json* types)
{
    const std::size_t n = quex_json_array_size(types);
    bool miss_status = true;
    for (std::size_t i = 0; i < n; ++i) {
        quex_json* type = quex_json_array_get(types, i);
        quex_json* id = quex_json_object_get(type, "watchlist_type_id");
        if (!quex_json_is_integer(id)) {
            WLR_ERROR("Wrong miss action id\n");
            continue;
        }
        quex_json* name = quex_json_object_get(type, "name");
        if (!quex_json_is_string(name)) {
            WLR_ERROR("Wrong miss action name\n");
            continue;
        }
        const long long type_id = quex_json_integer_get(id);
        const std::string path = miss_action_url_prefix + std::to_string(type_id);
        Json reply;
        if (!request(path, reply)) return false;
        quex_json* data = nullptr;
        if (!check_js(reply.value, path.c_str(), 404, &data)) return false;
        const std::string key = std::string("__") + quex_json_string_get(name) + "__";
        if (is_bookkeeping_key(key)) {
            WLR_ERROR("Refusing miss action key '%s': it is a reserved key\n", key.c_str());
            continue;
        }
        quex_json* action = quex_json_object_get(data, "action");
        if (!quex_json_is_string(action)) {
            WLR_WARNING("Miss action for '%s' is null or not a string\n",
                        quex_json_string_get(name));
            del_from_db(key, true);
            // Deleted from the store: when it comes back it has to be stored again.
            if (type_id == 2) last_miss_action.reset();
            continue;
        }
        const std::string text = quex_json_string_get(action);
        WLR_DEBUG(1, "Miss action for '%s': '%s'\n", quex_json_string_get(name), text.c_str());
        const bool facial = type_id == 2;
        if (facial && last_miss_action && *last_miss_action == text) continue;
        miss_status = put_into_db(key, text);
        // Remembered only once stored, so that a failed write is tried again by the next cycle.
        if (facial && miss_status) {
            last_miss_action = text;
            miss_action_changed = true;
        }
    }
    db_sync();
    return miss_status;
}

// Runs `step` under the face-tree lock. False when the lock could not be taken (also when a
// stop came while waiting for it), the step failed or it threw.
template <typename Step>
bool under_face_tree_lock(Step step)
{
    try {
        FaceTreeLock lock;
        if (!lock.acquire()) return false;
        return step();
    } catch (const boost::interprocess::interprocess_exception& e) {
        WLR_ERROR("interprocess exception caught: %s\n", e.what());
    } catch (...) {
        WLR_ERROR("unknown exception caught\n");
    }
    return false;
}

// The bookkeeping record `key` as a JSON value held by `holder`: null when there is none, or
// when it is not of the type `is_type` checks, `type_name` (logged).
quex_json* stored_bookkeeping(const char* key, int (*is_type)(const quex_json*),
                              const char* type_name, Json& holder)
{
    if (!get_from_db(key)) return nullptr;
    holder.value = quex_json_load_string(value_buf, nullptr);
    if (is_type(holder.value)) return holder.value;
    WLR_ERROR("Fail to parse json '%.1024s%s' or it is not of an %s type\n", value_buf,
              ellipsis(value_len), type_name);
    return nullptr;
}

// Stores the bookkeeping record `key` as `value` (taken over), or deletes it when `value` is
// null. True when the store holds what was asked: a record left in the store would have later
// cycles do again what was done, over what was since written again.
bool store_bookkeeping(const char* key, quex_json* value)
{
    if (!value) return del_from_db(key, true) || !get_from_db(key);
    const Json held(value);
    const Dump text(value);
    return put_into_db(key, text.c_str());
}

// The face-tree removals that failed in earlier cycles, kept in the store until they succeed.
std::vector<std::string> stored_pending_removals()
{
    Json holder;
    return string_elements(
        stored_bookkeeping(k_pending_removals_key, quex_json_is_array, "array", holder));
}

// Stores the removals still to be done, when they differ from `before`; true when the store
// holds them.
bool store_pending_removals(const std::vector<std::string>& paths,
                            const std::vector<std::string>& before)
{
    if (paths == before) return true;
    return store_bookkeeping(k_pending_removals_key, paths.empty() ? nullptr : string_array(paths));
}

// The deletions that the store refused in earlier cycles; unreadable ones are none.
PendingDeletions stored_pending_deletions()
{
    PendingDeletions deletions;
    Json holder;
    quex_json* stored =
        stored_bookkeeping(k_pending_deletions_key, quex_json_is_object, "object", holder);
    for (quex_json_iter* it = quex_json_object_iter(stored); it;
         it = quex_json_object_iter_next(stored, it)) {
        std::vector<std::string> keys = string_elements(quex_json_object_iter_value(it));
        if (!keys.empty()) deletions[quex_json_object_iter_key(it)] = std::move(keys);
    }
    return deletions;
}

// Stores the deletions still to be done, when they differ from `before`; true when the store
// holds them.
bool store_pending_deletions(const PendingDeletions& deletions, const PendingDeletions& before)
{
    if (deletions == before) return true;
    quex_json* stored = deletions.empty() ? nullptr : quex_json_object_create();
    for (const auto& [wl_id, keys] : deletions)
        quex_json_object_set(stored, wl_id.c_str(), string_array(keys));
    return store_bookkeeping(k_pending_deletions_key, stored);
}

// Tries again the deletions that the store refused before. One refused again stays pending
// without failing the cycle, so that the time stamp moves on. A watchlist listed again keeps its
// own record, and the entries its stored record lists again; the others it let go of are still
// deleted, and those its update lists again are stored again later in the cycle.
void retry_pending_deletions(CycleState& cycle)
{
    for (const auto& [wl_id, keys] : cycle.pending_deletions_before) {
        const bool current = cycle.current->count(wl_id) != 0;
        for (const auto& key : keys) {
            if (current && (key == wl_id || listed_keys(cycle)[wl_id].count(key))) continue;
            WLR_NOTICE("Removing deleted entry='%s' of watchlist_id='%s' from db again...\n",
                       key.c_str(), wl_id.c_str());
            if (!delete_entry_of(key, wl_id, cycle)) keep_pending_deletion(key, wl_id, cycle);
        }
    }
}

// What the server said in one cycle: the replies, and dumps of the two values that are compared
// with or logged against earlier cycles.
struct ServerState {
    Json updates_reply, watchlists_reply, types_reply;
    quex_json* updates = nullptr;     // "data" of the updates reply, held by its reply
    quex_json* watchlists = nullptr;  // likewise, an array
    quex_json* types = nullptr;
    std::optional<DumpWhenLogged> updates_dump;
    std::optional<Dump> watchlists_dump;
};

// Asks for the updates since the stored time stamp, the watchlists and the watchlist types.
// False, with nothing stored, when any of them failed: a cycle works only on a whole picture.
bool fetch_server_state(ServerState& server)
{
    const std::string updates_path = updates_url_prefix + stored_time_stamp();
    if (!request(updates_path, server.updates_reply) ||
        !check_js(server.updates_reply.value, updates_path.c_str(), 200, &server.updates))
        return false;
    if (!request(k_watchlists_path, server.watchlists_reply) ||
        !check_js(server.watchlists_reply.value, k_watchlists_path, 200, &server.watchlists) ||
        !server.watchlists)
        return false;
    server.updates_dump.emplace(server.updates);
    server.watchlists_dump.emplace(server.watchlists);
    if (!quex_json_is_array(server.watchlists)) {
        // Taken as "no watchlists", it would delete every local list.
        WLR_ERROR("Watchlists data is not an array: %s\n", server.watchlists_dump->c_str());
        return false;
    }
    WLR_DEBUG(10, "Updates:\t\t%s\n", server.updates_dump->c_str());
    WLR_DEBUG(10, "Watchlists:\t\t%s\n", server.watchlists_dump->c_str());
    return request(k_types_path, server.types_reply) &&
           check_js(server.types_reply.value, k_types_path, 200, &server.types);
}

// A cycle in which the server changed nothing still owes the face tree a changed miss action
// and the removals that failed before.
bool finish_unchanged_cycle(const std::vector<std::string>& pending)
{
    bool result = true;
    if (miss_action_changed || !pending.empty()) {
        std::vector<std::string> left = pending;
        under_face_tree_lock([&] {
            if (miss_action_changed) {
                write_miss_file();
                WLR_NOTICE("Updated miss action to '%s'\n", last_miss_action.value_or("").c_str());
            }
            left = del_persons(pending);
            return true;
        });
        // What is left stays in the store and is tried again: only losing it fails the cycle.
        result = store_pending_removals(left, pending);
    } else {
        WLR_DEBUG(8, "Nothing to update\n");
    }
    db_sync();
    return result;
}

// The ids of the server's current watchlists, also appended to `ids` (the next cycle's
// `__prev_wl_ids__`); ids that are no texts or are reserved keys are left out.
std::set<std::string> current_watchlist_ids(const ServerState& server, quex_json* ids)
{
    std::set<std::string> current;
    const std::size_t wl_count = quex_json_array_size(server.watchlists);
    for (std::size_t i = 0; i < wl_count; ++i) {
        quex_json* id =
            quex_json_object_get(quex_json_array_get(server.watchlists, i), "watchlist_id");
        if (!quex_json_is_string(id)) {
            WLR_ERROR("Skipping watchlist_id[%zu] because it is null or not a string in %s\n", i,
                      server.watchlists_dump->c_str());
            continue;
        }
        if (is_reserved_key(quex_json_string_get(id))) {
            WLR_ERROR("Refusing watchlist_id='%s': it is a reserved key\n",
                      quex_json_string_get(id));
            continue;
        }
        current.insert(quex_json_string_get(id));
        quex_json_array_append(ids, quex_json_string_create(quex_json_string_get(id)));
    }
    return current;
}

// Deletes one watchlist that the server no longer has, with the entries only it holds; a facial
// one also leaves the face tree. A record that cannot be read is left as it is.
void delete_dropped_watchlist(const std::string& id, CycleState& cycle)
{
    WLR_NOTICE("Searching watchlist id='%s'...\n", id.c_str());
    if (!get_from_db(id)) {
        // Its record may have gone in a cycle that could neither remove its face-tree directory
        // nor keep that removal for later; only facial watchlists have a directory there.
        struct stat st;
        if (lstat((faces_dir_path + "/" + id).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remember_removal(cycle, id);
        return;
    }
    const std::string stored = stored_value();
    const std::size_t stored_size = value_len;
    WLR_NOTICE("Found deleted watchlist_id='%s' (%.1024s%s). Let's delete it from DB with "
               "all it's entries...\n",
               id.c_str(), stored.c_str(), ellipsis(stored_size));
    Json record(quex_json_load_string(stored.c_str(), nullptr));
    if (!quex_json_is_object(record.value)) {
        WLR_ERROR("Fail to parse json or it's value is not of an object type: "
                  "'%.1024s%s'\n",
                  stored.c_str(), ellipsis(stored_size));
        return;
    }
    quex_json* keys = quex_json_object_get(record.value, "e");
    const std::size_t key_count = quex_json_array_size(keys);
    for (std::size_t e = 0; e < key_count; ++e) {
        quex_json* key = quex_json_array_get(keys, e);
        if (quex_json_is_string(key) && !delete_entry_of(quex_json_string_get(key), id, cycle))
            defer_deletion(quex_json_string_get(key), id, cycle);
    }
    if (!del_from_db(id, false)) defer_deletion(id, id, cycle);
    quex_json* type = quex_json_object_get(record.value, "t");
    if (quex_json_is_string(type) && std::strcmp(quex_json_string_get(type), "2") == 0)
        remember_removal(cycle, id);
}

// The watchlists of the previous cycle's ids that the server no longer lists are deleted. Only
// the stored ids tell which lists went, so unreadable ones delete nothing.
void delete_dropped_watchlists(const std::string& previous_ids, CycleState& cycle)
{
    if (previous_ids.empty()) return;
    Json previous(quex_json_load_string(previous_ids.c_str(), nullptr));
    if (!quex_json_is_array(previous.value))
        WLR_ERROR("Fail to parse json '%s' or it is not of an array type\n", previous_ids.c_str());
    const std::size_t n = quex_json_array_size(previous.value);
    for (std::size_t k = 0; k < n; ++k) {
        quex_json* element = quex_json_array_get(previous.value, k);
        if (!quex_json_is_string(element)) {
            WLR_ERROR("Should not happen: skipping previous watchlist_id[%zu] because it is "
                      "null or not a string in %s\n",
                      k, previous_ids.c_str());
            continue;
        }
        const std::string id = quex_json_string_get(element);
        if (cycle.current->count(id) || is_reserved_key(id)) continue;
        delete_dropped_watchlist(id, cycle);
    }
}

// The removals still to be done once the cycle has written the tree: a pending removal must not
// take away what this cycle wrote again. A person written again is no longer to be removed; a
// watchlist written again leaves only those of its old directories that were not written again.
// Runs under the face-tree lock.
std::vector<std::string> removals_not_written_again(const std::vector<std::string>& failed,
                                                    const CycleState& cycle)
{
    std::set<std::string> written;  // watchlist ids and watchlist id + "/" + entry id
    for (const auto& [id, text] : cycle.facial_info) written.insert(id);
    const std::size_t n = quex_json_array_size(cycle.facial_entries);
    for (std::size_t k = 0; k < n; ++k) {
        quex_json* x = quex_json_array_get(cycle.facial_entries, k);
        quex_json* wl = quex_json_object_get(x, "watchlist_id");
        quex_json* entry_id = quex_json_object_get(x, "watchlist_entry_id");
        if (!quex_json_is_string(wl) || !quex_json_is_string(entry_id)) continue;
        written.insert(quex_json_string_get(wl));
        written.insert(std::string(quex_json_string_get(wl)) + "/" +
                       quex_json_string_get(entry_id));
    }
    std::vector<std::string> left;
    const auto keep = [&left](const std::string& path) { append_once(left, path); };
    for (const auto& path : failed) {
        if (!written.count(path)) {
            keep(path);
            continue;
        }
        if (path.find('/') != std::string::npos) continue;  // the person was written again
        // The watchlist's directory is in use again: what is in it and was not written again
        // belongs to the deleted list. Links are not followed.
        const int fd = open((faces_dir_path + "/" + path).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd == -1 ? nullptr : fdopendir(fd);
        if (!dir) {
            if (fd != -1) close(fd);
            continue;
        }
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "info") continue;
            if (!written.count(path + "/" + name)) keep(path + "/" + name);
        }
        closedir(dir);
    }
    return left;
}

// Brings the face tree in step with the cycle under its lock: the miss file, the removals, the
// watchlists' info and their pictures. `left` gets the removals still to be done; until the step
// ran, that is every one of them. They are kept in the store and tried again, so they do not
// fail the step.
bool update_face_tree(const CycleState& cycle, std::vector<std::string>& left)
{
    left = cycle.persons_to_delete;
    if (!miss_action_changed && cycle.persons_to_delete.empty() &&
        quex_json_array_size(cycle.facial_entries) == 0 && cycle.facial_info.empty())
        return true;
    return under_face_tree_lock([&] {
        if (miss_action_changed) write_miss_file();
        const std::vector<std::string> failed = del_persons(cycle.persons_to_delete);
        bool ok = add_facial_wl_info(cycle.facial_info);
        ok = process_facial_entries(cycle.facial_entries) && ok;
        left = removals_not_written_again(failed, cycle);
        return ok;
    });
}

// Records what the cycle has seen for the next one. The removals are kept before the
// bookkeeping that would hide the deletions from later cycles, and the time stamp moves on only
// when everything was stored, so that the changes of a failed cycle come again.
bool record_cycle(const CycleState& cycle, bool face_tree_ok, const std::vector<std::string>& left,
                  const std::vector<std::string>& pending, const ServerState& server,
                  const Dump& ids_dump)
{
    // The deletions left go first: the previous ids written next no longer name a deleted list.
    if (!store_pending_deletions(cycle.pending_deletions, cycle.pending_deletions_before) ||
        !store_pending_removals(left, pending) ||
        !put_into_db(k_prev_wl_json_key, server.watchlists_dump->c_str()) ||
        !put_into_db(k_prev_wl_ids_key, ids_dump.c_str()))
        return false;
    if (!cycle.write_status || !face_tree_ok) return false;
    if (cycle.max_updated_at == 0) return true;
    const long long next = cycle.max_updated_at == LLONG_MAX ? LLONG_MAX : cycle.max_updated_at + 1;
    return put_into_db(k_updated_at_key, std::to_string(next));
}

}  // namespace

bool check_js(quex_json* reply, const char* request, int accepted_code, quex_json** data)
{
    *data = quex_json_object_get(reply, "data");
    quex_json* code = quex_json_object_get(reply, "code");
    quex_json* error = quex_json_object_get(reply, "error");
    if (!quex_json_is_integer(code) || !quex_json_is_string(error)) {
        char* text = reply ? quex_json_dump_string_format(reply, QUEX_JSON_ENCODE_ANY) : nullptr;
        WLR_ERROR("Wrong json format: %s\n", text ? text : "null");
        quex_json_free(text);
        return false;
    }
    const long long value = quex_json_integer_get(code);
    const char* text = quex_json_string_get(error);
    if (value == 200 && *text == '\0') return true;
    if (value == accepted_code) {
        WLR_NOTICE("Request '%s' failed with code %lld: %s\n", request, value, text);
        return true;
    }
    WLR_ERROR("Request '%s' failed with code %lld: %s\n", request, value, text);
    return false;
}

bool replicate_db()
{
    if (!store_open()) return false;

    ServerState server;
    if (!fetch_server_state(server)) return false;
    if (!replicate_miss_actions(server.types)) return false;

    const std::string previous_json =
        get_from_db(k_prev_wl_json_key) ? stored_value() : std::string("[]");
    WLR_DEBUG(10, "Previous watchlists:\t%s\n", previous_json.c_str());
    const std::vector<std::string> pending = stored_pending_removals();
    PendingDeletions pending_deletions = stored_pending_deletions();
    if (quex_json_array_size(server.updates) == 0 &&
        previous_json == server.watchlists_dump->c_str() && pending_deletions.empty())
        return finish_unchanged_cycle(pending);

    const std::string previous_ids = get_from_db(k_prev_wl_ids_key) ? stored_value() : "";
    WLR_DEBUG(10, "Previous watchlists ids: %.1024s%s\n", previous_ids.c_str(),
              ellipsis(previous_ids.size()));

    Json watchlist_ids(quex_json_array_create());
    const std::set<std::string> current = current_watchlist_ids(server, watchlist_ids.value);

    CycleState cycle;
    cycle.updates_dump = &*server.updates_dump;
    cycle.current = &current;
    // Removals that failed before go first, so that a person listed again ends up present.
    cycle.persons_to_delete = pending;
    Json facial_entries(quex_json_array_create());
    cycle.facial_entries = facial_entries.value;

    cycle.pending_deletions_before = std::move(pending_deletions);
    retry_pending_deletions(cycle);
    delete_dropped_watchlists(previous_ids, cycle);

    const Dump ids_dump(watchlist_ids.value);
    WLR_DEBUG(10, "Updating %s...\n", kBDB_FILENAME);
    const std::size_t update_count = quex_json_array_size(server.updates);
    for (std::size_t i = 0; i < update_count; ++i)
        process_update(quex_json_array_get(server.updates, i), i, cycle);

    std::vector<std::string> left;
    const bool face_tree_ok = update_face_tree(cycle, left);
    const bool result = record_cycle(cycle, face_tree_ok, left, pending, server, ids_dump);
    db_sync();
    return result;
}

}  // namespace ostravine::replicator
