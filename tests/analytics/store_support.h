// Helpers of the analyzer tests that read a watchlist store: the store of the test process, written
// with the Watchlists Replicator's own store functions (built into the test-case library), records
// in the formats the replicator writes, and a switch for the debug lines.
//
// The store lives in the process's variable-data directory + "/db", the environment every
// analyzer of the process joins. The writer's handles stay open for the whole process; the test
// thread alone writes, between the analyzers' reads.
#ifndef TORVANE_ANALYTICS_STORE_SUPPORT_H
#define TORVANE_ANALYTICS_STORE_SUPPORT_H

#include <dirent.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "quex/dirs.h"
#include "quex/log.h"
#include "watchlists_replicator_internal.h"

namespace anatest {

namespace rep = ostravine::replicator;

// The store of this process, created on first use.
class Store {
public:
	static Store& get() {
		static Store store;
		return store;
	}
	// A value written the way the replicator writes every value: the text and its NUL.
	void put(const std::string& key, const std::string& value) {
		ASSERT_TRUE(rep::put_into_db(key, value)) << key;
	}
	// Exactly these bytes under the key with its NUL, as a damaged or foreign file may hold them.
	void putBytes(const std::string& key, const std::string& bytes) {
		DBT k, v;
		std::memset(&k, 0, sizeof k);
		std::memset(&v, 0, sizeof v);
		k.data = const_cast<char*>(key.c_str());
		k.size = static_cast<u_int32_t>(key.size() + 1);
		v.data = const_cast<char*>(bytes.data());
		v.size = static_cast<u_int32_t>(bytes.size());
		ASSERT_EQ(rep::db_handle->put(rep::db_handle, nullptr, &k, &v, 0), 0) << key;
	}
	void remove(const std::string& key) { rep::del_from_db(key, true); }
	// A watchlist record as the replicator makes it ("far" as %g makes it).
	void watchlist(const std::string& id, const std::string& action, const std::string& far,
	               const std::string& name, const std::string& description = "") {
		put(id, "{\"a\":\"" + action + "\",\"d\":\"" + description + "\",\"far\":\"" + far + "\",\"n\":\"" + name +
		            "\",\"t\":\"1\",\"e\":[]}");
	}
	// An entry record: the key of its watchlist record and the entry's description.
	void entry(const std::string& plate, const std::string& watchlistId, const std::string& description) {
		put(plate, "[\"" + watchlistId + "\",\"" + description + "\"]");
	}
	// The miss action of number-plate watchlists; null removes it.
	void missAction(const char* action) {
		if (action)
			put("__LPR__", action);
		else
			remove("__LPR__");
	}

private:
	Store() {
		rep::build_file_state();
		quex_mkdir(rep::db_dir_path.c_str(), 0755);
		rep::reset_descriptors();
		if (!rep::db_open())
			ADD_FAILURE() << "cannot create the watchlist store in " << rep::db_dir_path;
	}
};

// Debug lines of torvane at threshold 10 while it lives.
class DebugLines {
public:
	DebugLines() : saved_(option_debug) { option_debug = 10; }
	~DebugLines() { option_debug = saved_; }

private:
	int saved_;
};

// Number of descriptors the process holds open.
inline int openDescriptors() {
	int count = 0;
	if (DIR* dir = opendir("/proc/self/fd")) {
		while (dirent* e = readdir(dir))
			if (e->d_name[0] != '.')
				++count;
		closedir(dir);
	}
	return count;
}

// The metadata publications the audit log recorded for `objid`, oldest first.
struct Publication {
	std::string metadata;  // the published object's JSON text
	long long events;
};
inline std::vector<Publication> publications(const std::string& objid) {
	std::vector<Publication> out;
	for (size_t i = 0, n = quex_auditlog_recorded_count(); i < n; ++i) {
		quex_json* record = quex_auditlog_recorded_get(i);
		const char* type = quex_json_string_get(quex_json_object_get(record, "type"));
		const char* id = quex_json_string_get(quex_json_array_get(quex_json_object_get(record, "objids"), 0));
		if (type && std::string(type) == "metadata" && id && objid == id) {
			EXPECT_EQ(quex_json_integer_get(quex_json_object_get(record, "source")), 6);
			EXPECT_EQ(quex_json_array_size(quex_json_object_get(record, "objids")), 1u);
			out.push_back({jsonText(quex_json_object_get(record, "metadata")),
			               quex_json_integer_get(quex_json_object_get(record, "events"))});
		}
		quex_json_unref(record);
	}
	return out;
}

inline quex_json* parseJson(const std::string& text) {
	quex_json_error error{};
	quex_json* value = quex_json_load_buf(text.data(), text.size(), &error);
	EXPECT_NE(value, nullptr) << text << ": " << error.text;
	return value;
}

// Whether two JSON texts hold equal values (members in any order).
inline bool sameJson(const std::string& a, const std::string& b) {
	quex_json* x = parseJson(a);
	quex_json* y = parseJson(b);
	const bool same = x && y && quex_json_equal(x, y);
	quex_json_unref(x);
	quex_json_unref(y);
	return same;
}

}  // namespace anatest

#endif
