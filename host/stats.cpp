// Statistics: the per-engine record, its container, the publishing calls and their recorder.
#include "quex/stats.h"

#include "quex/memory.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <cctype>
#include <utility>

namespace {

// Keeps the latest value and a running count of each published statistic in a process-wide
// recorder, and passes each publication on as JSON to a listener if one is set. The insert and
// metric calls write under the recorder's lock, release it and then tell the listener; the
// recorded calls read the same maps back. Apart from that, it allocates reference-counted engine
// records, which own their name and reason strings, and a hash container that finds them by name.
void stats_destructor(void *obj) {
	auto *rec = static_cast<quex_1vae_stats *>(obj);
	__quex_free(rec->name, __FILE_NAME__, __LINE__, __func__);
	__quex_free(rec->reason, __FILE_NAME__, __LINE__, __func__);
}

const char *record_name(const void *obj) {
	const char *name = static_cast<const quex_1vae_stats *>(obj)->name;
	return name ? name : "";
}

// Names hash and compare without regard to letter case (see the header).
int stats_hash(const void *obj, int flags) {
	const char *name = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(obj) : record_name(obj);
	unsigned h = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
		h = h * 33 + static_cast<unsigned>(tolower(*p));
	return static_cast<int>(h & 0x7fffffff);
}

// obj is a record in either case, while arg is a bare name under OBJ_SEARCH_KEY and another record
// otherwise. CMP_STOP ends the search at the first match.
int stats_cmp(void *obj, void *arg, int flags) {
	const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(arg) : record_name(arg);
	return strcasecmp(record_name(obj), key) == 0 ? (CMP_MATCH | CMP_STOP) : 0;
}

// is_text tells which of text and number is current. Publishing the other kind under the same key
// flips it and leaves the old value unread, while count goes on over both kinds.
struct Filed {
	bool is_text = false;
	std::string text;
	long number = 0;
	unsigned long count = 0;
};

struct Metric {
	double value = 0;
	unsigned long count = 0;
};

// filed is keyed by id and key, metrics by metric name and the value of the first label.
struct Recorder {
	std::mutex lock;
	std::map<std::pair<std::string, std::string>, Filed> filed;
	std::map<std::pair<std::string, std::string>, Metric> metrics;
};

Recorder &recorder() {
	static Recorder *r = new Recorder;  // lives to process exit: modules publish from their threads
	return *r;
}

std::atomic<quex_stats_listener_fn> listener_fn{nullptr};
std::atomic<void *> listener_data{nullptr};

// Takes over the caller's reference and drops it whether or not anyone listens. The listener is
// loaded again because it may have been cleared since the caller's check, and a publication that
// could not be built is not passed on.
void tell(quex_json *publication) {
	quex_stats_listener_fn fn = listener_fn.load();
	if (fn && publication)
		fn(publication, listener_data.load());
	quex_json_unref(publication);
}

void file_text(const char *id, const char *key, const char *value) {
	{
		std::lock_guard<std::mutex> guard(recorder().lock);
		Filed &f = recorder().filed[{id, key}];
		f.is_text = true;
		f.text = value ? value : "";
		f.count += 1;
	}
	// Runs after the lock is released, so a listener may call the recorded functions; the mutex is
	// not recursive and would deadlock otherwise. The check saves building JSON that nobody reads.
	if (listener_fn.load())
		tell(quex_json_pack("{s: s, s: s, s: s}", "id", id, "key", key, "value", value ? value : ""));
}

void file_number(const char *id, const char *key, long value) {
	{
		std::lock_guard<std::mutex> guard(recorder().lock);
		Filed &f = recorder().filed[{id, key}];
		f.is_text = false;
		f.number = value;
		f.count += 1;
	}
	// The "I" format reads a long long from the variable arguments, so the value is widened first;
	// long is narrower on some platforms.
	if (listener_fn.load())
		tell(quex_json_pack("{s: s, s: s, s: I}", "id", id, "key", key, "value", static_cast<long long>(value)));
}

}  // namespace

extern "C" {

struct quex_1vae_stats *quex_1vae_stats_ao2_alloc(void) {
	return static_cast<quex_1vae_stats *>(__ao2_alloc(sizeof(quex_1vae_stats), stats_destructor,
	                                                  AO2_ALLOC_OPT_LOCK_MUTEX, "quex_1vae_stats",
	                                                  __FILE_NAME__, __LINE__, __func__));
}

struct ao2_container *quex_vae_stats_ao2_container_alloc(uint32_t n) {
	// Clamps the bucket count to 1 through 1024: 0 gives 1 and 5000 gives 1024. This sets the
	// number of hash chains, not how many records fit.
	unsigned buckets = n == 0 ? 1 : (n > 1024 ? 1024 : n);
	return __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_MUTEX, 0, buckets, stats_hash, nullptr, stats_cmp,
	                                  "vae stats", __FILE_NAME__, __LINE__, __func__);
}

int quex_stats_insert_strings(const char *id, const char *key, const char *value, ...) {
	if (!id)
		return -1;
	va_list args;
	va_start(args, value);
	// Pairs run until a null key: "a", "1", "b", "2", null files a and then b. The value is
	// fetched only after a non-null key, as nothing follows the terminator. A null value does not
	// end the list; it is filed as empty text.
	while (key) {
		file_text(id, key, value);
		key = va_arg(args, const char *);
		if (key)
			value = va_arg(args, const char *);
	}
	va_end(args);
	return 0;
}

int quex_stats_insert_longs(const char *id, const char *key, long value, ...) {
	if (!id)
		return -1;
	va_list args;
	va_start(args, value);
	// Works like the string variant, but each value must be passed as a long, such as 5L, because
	// va_arg reads that type and a plain int would not match.
	while (key) {
		file_number(id, key, value);
		key = va_arg(args, const char *);
		if (key)
			value = va_arg(args, long);
	}
	va_end(args);
	return 0;
}

int quex_stats_set_metric_double(int nlabels, const char *const *label_names, const char *const *label_values,
                                 const char *name, double value) {
	if (!name || (nlabels > 0 && (!label_names || !label_values)))
		return -1;
	// Only the first label's value tells entries apart. Label values ("a", "x") and ("a", "y")
	// under one name share an entry, which ends with the later value and a count of 2. The
	// listener still gets the labels in full.
	const char *first = nlabels > 0 && label_values[0] ? label_values[0] : "";
	{
		std::lock_guard<std::mutex> guard(recorder().lock);
		Metric &m = recorder().metrics[{name, first}];
		m.value = value;
		m.count += 1;
	}
	if (listener_fn.load()) {
		quex_json *labels = quex_json_object_create();
		for (int i = 0; labels && i < nlabels; ++i) {
			if (label_names[i])
				quex_json_object_set(labels, label_names[i],
				                     quex_json_string_create(label_values[i] ? label_values[i] : ""));
		}
		// The "o" format hands the reference to labels over to the packed object, so it is not
		// released here.
		tell(quex_json_pack("{s: s, s: o, s: f}", "metric", name, "labels", labels, "value", value));
	}
	return 0;
}

// Returns a copy that the caller must free, made under the lock because a publisher may overwrite
// the text at any time. Null means nothing was filed or the latest value is a number.
char *quex_stats_recorded_string(const char *id, const char *key) {
	if (!id || !key)
		return nullptr;
	std::lock_guard<std::mutex> guard(recorder().lock);
	auto it = recorder().filed.find({id, key});
	if (it == recorder().filed.end() || !it->second.is_text)
		return nullptr;
	return __quex_strdup(it->second.text.c_str(), __FILE_NAME__, __LINE__, __func__);
}

int quex_stats_recorded_long(const char *id, const char *key, long *value) {
	if (!id || !key)
		return -1;
	std::lock_guard<std::mutex> guard(recorder().lock);
	auto it = recorder().filed.find({id, key});
	if (it == recorder().filed.end() || it->second.is_text)
		return -1;
	// A null value pointer makes this a mere test for presence. On -1 the caller's variable is
	// left untouched.
	if (value)
		*value = it->second.number;
	return 0;
}

int quex_stats_recorded_metric(const char *name, const char *label_value, double *value) {
	if (!name)
		return -1;
	std::lock_guard<std::mutex> guard(recorder().lock);
	// A null label value finds the entry published without labels, since both sides use the empty
	// string for it.
	auto it = recorder().metrics.find({name, label_value ? label_value : ""});
	if (it == recorder().metrics.end())
		return -1;
	if (value)
		*value = it->second.value;
	return 0;
}

unsigned long quex_stats_recorded_count(const char *id, const char *key) {
	if (!id || !key)
		return 0;
	std::lock_guard<std::mutex> guard(recorder().lock);
	auto it = recorder().filed.find({id, key});
	return it == recorder().filed.end() ? 0 : it->second.count;
}

unsigned long quex_stats_recorded_metric_count(const char *name, const char *label_value) {
	if (!name)
		return 0;
	std::lock_guard<std::mutex> guard(recorder().lock);
	auto it = recorder().metrics.find({name, label_value ? label_value : ""});
	return it == recorder().metrics.end() ? 0 : it->second.count;
}

// Counts start again from zero, and the listener stays set.
void quex_stats_recorder_reset(void) {
	std::lock_guard<std::mutex> guard(recorder().lock);
	recorder().filed.clear();
	recorder().metrics.clear();
}

void quex_stats_set_listener(quex_stats_listener_fn fn, void *data) {
	// Data goes in before the function, so a publisher that sees the new function does not pair it
	// with the data of the previous one.
	listener_data.store(data);
	listener_fn.store(fn);
}

}  // extern "C"
