// Audit log: entries, their classifiers and snapshot requests, metadata publication, the recorder.
#include "quex/audit.h"

#include "quex/memory.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// A snapshot request (value null) or a classifier (value one owned reference) not yet written
// into the entry's JSON.
struct PendingAddition {
	std::string name;  // the device id of a snapshot request, the classifier's name
	int flag;          // the snapshot request's flag
	quex_json *value;  // the classifier's parsed value, null for a snapshot request
};

}  // namespace

// Snapshot requests and classifiers are kept in a compact list until somebody asks for the
// entry's JSON: most entries are pushed and later dropped unread, and a JSON tree per request
// costs a dozen blocks to make and as many cold ones to free when the log lets the entry go.
// Once the JSON has been handed out, additions go straight into it, since its holder may look.
struct quex_auditentry {
	int kind;
	quex_json *js;  // one owned reference
	std::atomic<bool> js_handed_out{false};
	std::vector<PendingAddition> pending;  // in the order they were made
};

namespace {

// The log keeps at most this many records (and the references of their entries), oldest dropped.
constexpr size_t kMaxRecords = 10000;

// An entry's record holds the log's reference to the entry and describes it only when first
// read (or told to a listener): a pushed entry no longer changes, so the description made
// later is the one made at the push, and a host that nobody reads pays nothing for it.
struct Record {
	quex_json *description;         // one owned reference, or null until first read
	struct quex_auditentry *entry;  // the log's own reference, or null for metadata
};

struct Log {
	std::mutex lock;
	std::deque<Record> records;
};

Log &audit_log() {
	static Log *log = new Log;  // lives to process exit: modules push from their threads
	return *log;
}

std::atomic<quex_auditlog_listener_fn> listener_fn{nullptr};
std::atomic<bool> metadata_fails{false};
std::atomic<bool> count_only{false};
std::atomic<size_t> pushed{0};
std::atomic<void *> listener_data{nullptr};

void entry_destructor(void *obj) {
	auto *entry = static_cast<quex_auditentry *>(obj);
	quex_json_unref(entry->js);
	for (PendingAddition &addition : entry->pending)
		quex_json_unref(addition.value);
	entry->~quex_auditentry();
}

struct quex_auditentry *new_entry(int kind, quex_json *js) {
	void *memory = __ao2_alloc(sizeof(quex_auditentry), entry_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "audit entry",
	                           __FILE_NAME__, __LINE__, __func__);
	if (!memory) {
		quex_json_unref(js);
		return nullptr;
	}
	auto *entry = new (memory) quex_auditentry;
	entry->kind = kind;
	entry->js = js;
	return entry;
}

// The member `name` of `js`, created as `make()` when missing.
quex_json *member(quex_json *js, const char *name, quex_json *(*make)(void)) {
	quex_json *value = quex_json_object_get(js, name);
	if (value)
		return value;
	if (quex_json_object_set(js, name, make()) != 0)
		return nullptr;
	return quex_json_object_get(js, name);
}

// Adds the classifier `name` (taking the reference to value over) to the "classifiers" of js.
int add_classifier(quex_json *js, const char *name, quex_json *value) {
	quex_json *classifiers = member(js, "classifiers", quex_json_object_create);
	if (!classifiers) {
		quex_json_unref(value);
		return -1;
	}
	return quex_json_object_set(classifiers, name, value) == 0 ? 0 : -1;
}

int add_snapshot(quex_json *js, const char *device_id, int flag) {
	quex_json *snapshots = member(js, "snapshots", quex_json_array_create);
	if (!snapshots)
		return -1;
	quex_json *request = quex_json_object_create();
	if (!request || quex_json_object_set(request, "id", quex_json_string_create(device_id)) != 0 ||
	    quex_json_object_set(request, "flag", quex_json_integer_create(flag)) != 0) {
		quex_json_unref(request);
		return -1;
	}
	return quex_json_array_append(snapshots, request) == 0 ? 0 : -1;
}

// Writes the pending additions into js in the order they were made, as they would have been
// written at once. A copy of each classifier value when `copy_values`, so that js shares
// nothing with the entry.
void write_pending(quex_json *js, const std::vector<PendingAddition> &pending, bool copy_values) {
	for (const PendingAddition &addition : pending) {
		if (!addition.value)
			add_snapshot(js, addition.name.c_str(), addition.flag);
		else
			add_classifier(js, addition.name.c_str(),
			               copy_values ? quex_json_deep_copy(addition.value) : quex_json_ref(addition.value));
	}
}

// Why an addition written later would fail now: the member it goes into is of another type.
bool member_refuses(quex_json *js, const char *name, int (*is_type)(const quex_json *)) {
	const quex_json *existing = quex_json_object_get(js, name);
	return existing && !is_type(existing);
}

void add_pending(quex_auditentry *entry, PendingAddition &&addition) {
	if (entry->pending.empty())
		entry->pending.reserve(4);  // an event's few snapshot requests and classifiers in one block
	entry->pending.push_back(std::move(addition));
}

quex_json *describe(const struct quex_auditentry *entry) {
	quex_json *js = quex_json_deep_copy(entry->js);
	if (js)
		write_pending(js, entry->pending, true);
	return quex_json_pack("{s: s, s: i, s: o}", "type", "entry", "kind", entry->kind, "entry", js);
}

void drop(Record &r) {
	quex_json_unref(r.description);
	if (r.entry)
		__ao2_ref(r.entry, -1, "audit record dropped", __FILE_NAME__, __LINE__, __func__);
}

// Keeps a record of `entry` (whose reference it takes over) or of a metadata description.
void record(quex_json *description, struct quex_auditentry *entry) {
	pushed.fetch_add(1, std::memory_order_relaxed);
	quex_auditlog_listener_fn fn = listener_fn.load();
	if (entry && fn && !description) {
		description = describe(entry);
		// An entry whose record cannot be made (no memory) is dropped, not told as null.
		if (!description) {
			__ao2_ref(entry, -1, "audit record not made", __FILE_NAME__, __LINE__, __func__);
			return;
		}
	}
	if ((!description && !entry) || count_only.load(std::memory_order_relaxed)) {
		quex_json_unref(description);
		if (entry)
			__ao2_ref(entry, -1, "audit record not kept", __FILE_NAME__, __LINE__, __func__);
		return;
	}
	if (fn)
		quex_json_ref(description);
	{
		std::lock_guard<std::mutex> guard(audit_log().lock);
		auto &records = audit_log().records;
		records.push_back(Record{description, entry});
		while (records.size() > kMaxRecords) {
			drop(records.front());
			records.pop_front();
		}
	}
	if (fn) {
		fn(description, listener_data.load());
		quex_json_unref(description);
	}
}

}  // namespace

extern "C" {

struct quex_auditentry *quex_auditentry_alloc2(const char *objid, int source, unsigned int flags,
                                               const char *realm, const char *context) {
	if (!objid)
		return nullptr;
	quex_json *js = quex_json_pack("{s: s, s: i, s: I}", "objid", objid, "source", source, "flags",
	                               static_cast<long long>(flags));
	if (!js)
		return nullptr;
	if (realm)
		quex_json_object_set(js, "realm", quex_json_string_create(realm));
	if (context)
		quex_json_object_set(js, "context", quex_json_string_create(context));
	return new_entry(0, js);
}

struct quex_auditentry *quex_auditentry_alloc_internal(int kind, quex_json *event) {
	if (!event || !quex_json_is_object(event)) {
		quex_json_unref(event);
		return nullptr;
	}
	return new_entry(kind, event);
}

int quex_auditentry_add_classifier2(struct quex_auditentry *entry, const char *name, const char *value_json) {
	if (!entry || !name || !value_json)
		return -1;
	quex_json_error error{};
	quex_json *value = quex_json_load_string(value_json, &error);
	if (!value)
		return -1;
	if (entry->js_handed_out)
		return add_classifier(entry->js, name, value);
	if (member_refuses(entry->js, "classifiers", quex_json_is_object)) {
		quex_json_unref(value);
		return -1;
	}
	add_pending(entry, PendingAddition{name, 0, value});
	return 0;
}

int quex_auditentry_add_snapshot_w_retry(struct quex_auditentry *entry, const char *device_id, int flag) {
	if (!entry || !device_id)
		return -1;
	if (entry->js_handed_out)
		return add_snapshot(entry->js, device_id, flag);
	if (member_refuses(entry->js, "snapshots", quex_json_is_array))
		return -1;
	add_pending(entry, PendingAddition{device_id, flag, nullptr});
	return 0;
}

quex_json *quex_auditentry_get_js(struct quex_auditentry *entry) {
	if (!entry)
		return nullptr;
	if (!entry->js_handed_out.load()) {
		// Under the log's lock: a pushed entry may be described by a reader at the same time.
		std::lock_guard<std::mutex> guard(audit_log().lock);
		if (entry->js_handed_out.load())
			return entry->js;
		write_pending(entry->js, entry->pending, false);
		for (PendingAddition &addition : entry->pending)
			quex_json_unref(addition.value);
		entry->pending.clear();
		entry->js_handed_out = true;
	}
	return entry->js;
}

int quex_auditlog_push(struct quex_auditentry *entry) {
	if (!entry)
		return -1;
	__ao2_ref(entry, 1, "audit log keeps the entry", __FILE_NAME__, __LINE__, __func__);
	record(nullptr, entry);
	return 0;
}

int quex_auditlog_push_from_metadata(int source, const quex_json *metadata, const char *const *objids,
                                     int nobjids) {
	if (metadata_fails.load())
		return -1;
	if (!metadata || !quex_json_is_object(metadata))
		return 0;
	int per_object = 0;
	const quex_json *meta = quex_json_object_get(metadata, "meta");
	for (size_t i = 0; i < quex_json_array_size(meta); ++i)
		per_object += quex_json_is_object(quex_json_array_get(meta, i)) ? 1 : 0;
	int count = 0;
	for (int i = 0; objids && i < nobjids; ++i)
		count += objids[i] ? per_object : 0;
	if (count_only.load(std::memory_order_relaxed)) {
		pushed.fetch_add(1, std::memory_order_relaxed);
		return count;
	}
	quex_json *ids = quex_json_array_create();
	for (int i = 0; objids && i < nobjids; ++i)
		if (objids[i])
			quex_json_array_append(ids, quex_json_string_create(objids[i]));
	record(quex_json_pack("{s: s, s: i, s: o, s: o, s: i}", "type", "metadata", "source", source, "objids", ids,
	                      "metadata", quex_json_deep_copy(metadata), "events", count),
	       nullptr);
	return count;
}

size_t quex_auditlog_recorded_count(void) {
	std::lock_guard<std::mutex> guard(audit_log().lock);
	return audit_log().records.size();
}

quex_json *quex_auditlog_recorded_get(size_t index) {
	std::lock_guard<std::mutex> guard(audit_log().lock);
	auto &records = audit_log().records;
	if (index >= records.size())
		return nullptr;
	Record &r = records[index];
	if (!r.description)
		r.description = describe(r.entry);
	return quex_json_ref(r.description);
}

void quex_auditlog_recorder_reset(void) {
	std::lock_guard<std::mutex> guard(audit_log().lock);
	for (Record &r : audit_log().records)
		drop(r);
	audit_log().records.clear();
}

void quex_auditlog_fail_metadata(int on) { metadata_fails.store(on != 0); }

void quex_auditlog_recorder_count_only(int on) { count_only.store(on != 0); }

size_t quex_auditlog_pushed_count(void) { return pushed.load(std::memory_order_relaxed); }

void quex_auditlog_set_listener(quex_auditlog_listener_fn fn, void *data) {
	listener_data.store(data);
	listener_fn.store(fn);
}

}  // extern "C"
