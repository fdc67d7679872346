// Helpers of the analyzer tests: the process's directories and settings, channel sections,
// fresh object ids, discovery programs, frames, audit records and statistics requests.
//
// The tests run in a class-test process (torvane.so loaded global, the cases bound to it). Its
// variable-data directory is fresh; the analyzer settings point into it before the first
// analyzer is built, so nothing outside that directory is touched.
#ifndef TORVANE_ANALYZER_TEST_UTIL_H
#define TORVANE_ANALYZER_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Analyzer.h"
#include "MediaFrame.h"
#include "quex/audit.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/json.h"

extern "C" {
void torvane_test_clock_set(long seconds, long microseconds);
void torvane_test_clock_release(void);
void torvane_test_on_stats_request(void (*observer)(const void* analyzer, const void* parent));
}

namespace anatest {

inline std::string varDir() {
	const char* dir = std::getenv("TORVANE_TEST_VAR_DIR");
	return dir ? dir : "/nonexistent";
}
inline std::string optDir() { return varDir() + "/opt-vae"; }
inline std::string tmpDir() { return varDir() + "/tmp"; }

// Points the analyzer settings into the test's variable-data directory. Each case library
// holds one of these at namespace scope, so it runs when the library is loaded, before any
// analyzer reads its settings.
struct ProcessSettings {
	explicit ProcessSettings(const char* discoveryTimeout = nullptr) {
		quex_mkdir(optDir().c_str(), 0755);
		quex_mkdir(tmpDir().c_str(), 0755);
		setenv("TORVANE_OPT_DIR", optDir().c_str(), 1);
		setenv("TORVANE_TMP_DIR", tmpDir().c_str(), 1);
		if (discoveryTimeout)
			setenv("TORVANE_DISCOVERY_TIMEOUT", discoveryTimeout, 1);
	}
};

// A fresh hexadecimal object id for each call.
inline std::string newObjectId() {
	static std::atomic<unsigned> next{1};
	char id[32];
	snprintf(id, sizeof id, "%x%04x", static_cast<unsigned>(getpid()) & 0xfffff, next++);
	return id;
}

// A channel configuration section with the given variables, destroyed with the object.
class Section {
public:
	explicit Section(const std::vector<std::pair<std::string, std::string>>& vars = {
	                     {"VAE_ENGINES", "[{\"name\":\"e\"}]"}}) {
		cat_ = quex_category_new("channel", "test", 0);
		for (const auto& v : vars)
			quex_variable_append(cat_, _quex_variable_new(v.first.c_str(), v.second.c_str(), "test"));
	}
	~Section() { quex_category_destroy(cat_); }
	Section(const Section&) = delete;
	Section& operator=(const Section&) = delete;
	quex_category* get() { return cat_; }

private:
	quex_category* cat_;
};

inline std::string readFile(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
	std::ofstream(path, std::ios::binary) << text;
}

inline bool fileExists(const std::string& path) {
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

inline mode_t fileMode(const std::string& path) {
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Installs the discovery program of `engine`: the fixture program with this answer, or a file
// in one of the failing forms.
enum class Discovery { answer, hang, notExecutable };
inline std::string installDiscovery(const std::string& engine, const std::string& answer,
                                    Discovery kind = Discovery::answer) {
	const std::string bin = optDir() + "/" + engine + "/bin";
	quex_mkdir(bin.c_str(), 0755);
	const std::string program = bin + "/discovery";
	if (kind == Discovery::notExecutable) {
		writeFile(program, "#!/bin/sh\necho '{}'\n");
		chmod(program.c_str(), 0644);
		return bin;
	}
	if (symlink(ANALYTICS_FAKE_DISCOVERY, program.c_str()) != 0)
		ADD_FAILURE() << "cannot install " << program;
	writeFile(bin + "/answer", answer);
	if (kind == Discovery::hang)
		writeFile(bin + "/hang", "");
	return bin;
}

inline std::string jsonText(const quex_json* value) {
	char* text = quex_json_dump_string_format(value, 0);
	std::string out = text ? text : "null";
	quex_json_free(text);
	return out;
}

// A video frame of `stream` with the time stamp (seconds, microseconds).
inline ostravine::CPMediaFrame makeFrame(long seconds, long microseconds,
                                         ostravine::MediaFrame::STREAM_NUM stream = ostravine::MediaFrame::FULL) {
	auto* frame = new ostravine::MediaFrame(nullptr, 0, ostravine::MediaFrame::MEDIA_VIDEO, stream);
	frame->pts.tv_sec = seconds;
	frame->pts.tv_usec = microseconds;
	frame->width = 1280;
	frame->height = 720;
	return ostravine::CPMediaFrame(frame);
}

// The "status change" entries recorded for `objid`, oldest first: the "digest" attributes.
inline std::vector<std::map<std::string, std::string>> statusChanges(const std::string& objid) {
	std::vector<std::map<std::string, std::string>> changes;
	for (size_t i = 0, n = quex_auditlog_recorded_count(); i < n; ++i) {
		quex_json* record = quex_auditlog_recorded_get(i);
		const quex_json* entry = quex_json_object_get(record, "entry");
		const char* id = quex_json_string_get(quex_json_object_get(entry, "objid"));
		const quex_json* classifiers = quex_json_object_get(entry, "classifiers");
		const char* action =
		    quex_json_string_get(quex_json_object_get(quex_json_object_get(classifiers, "action"), "value"));
		if (id && objid == id && action && std::string(action) == "status change") {
			std::map<std::string, std::string> attrs;
			quex_json* a = quex_json_object_get(quex_json_object_get(classifiers, "digest"), "attrs");
			for (quex_json_iter* it = quex_json_object_iter(a); it; it = quex_json_object_iter_next(a, it)) {
				const char* value = quex_json_string_get(quex_json_object_iter_value(it));
				attrs[quex_json_object_iter_key(it)] = value ? value : "<not a text>";
			}
			attrs["#source"] = std::to_string(quex_json_integer_get(quex_json_object_get(entry, "source")));
			attrs["#flags"] = std::to_string(quex_json_integer_get(quex_json_object_get(entry, "flags")));
			changes.push_back(attrs);
		}
		quex_json_unref(record);
	}
	return changes;
}

// Counts the statistics requests analyzers make, per analyzer, while it lives.
class StatsRequests {
public:
	StatsRequests() {
		{
			std::lock_guard<std::mutex> guard(lock());
			counts().clear();
		}
		torvane_test_on_stats_request(&StatsRequests::observe);
	}
	~StatsRequests() { torvane_test_on_stats_request(nullptr); }
	unsigned of(const void* analyzer) {
		std::lock_guard<std::mutex> guard(lock());
		return counts()[analyzer];
	}

private:
	static std::mutex& lock() {
		static std::mutex m;
		return m;
	}
	static std::map<const void*, unsigned>& counts() {
		static std::map<const void*, unsigned> c;
		return c;
	}
	static void observe(const void* analyzer, const void*) {
		std::lock_guard<std::mutex> guard(lock());
		counts()[analyzer] += 1;
	}
};

// The captured log line that holds `text`, or "" when none does.
inline std::string logLine(const std::string& captured, const std::string& text) {
	std::istringstream lines(captured);
	for (std::string line; std::getline(lines, line);)
		if (line.find(text) != std::string::npos)
			return line;
	return "";
}

// Arguments of an analyzer under test, with defaults for everything a case does not set.
struct Build {
	std::string objId = newObjectId();
	std::string engine = "e";
	ostravine::MediaFrame::STREAM_NUM stream = ostravine::MediaFrame::FULL;
	unsigned minFps = 1;
	unsigned maxFps = 10;
	std::string plugin = "VAE";
	unsigned version = 2;
	std::string configuration = "cfg1";
	std::string changed = "c1";
	ostravine::CompositeModule* parent = nullptr;

	std::unique_ptr<ostravine::Analyzer> make(Section& section) const {
		return std::make_unique<ostravine::Analyzer>(parent, section.get(), objId, "1", engine, stream, minFps,
		                                             maxFps, plugin, version, configuration, changed, "", "");
	}
	std::string confDir() const { return ostravine::k_quex_conf_dir + "/" + objId; }
	std::string savedConfig() const { return confDir() + "/conf." + engine; }
	// Leaves an up-to-date saved engine configuration, so that construction needs no request.
	void saveConfig(const std::string& engineSpecific = "{}") const {
		quex_mkdir(confDir().c_str(), 0755);
		writeFile(savedConfig(), "{\"plugin\":\"" + plugin + "\",\"kind\":\"config\",\"version\":2,"
		                         "\"conf-version\":\"" + changed + "\",\"conf-name\":\"" + configuration +
		                         "\",\"engine-specific\":" + engineSpecific + "}");
	}
	std::string diagFile() const { return tmpDir() + "/" + objId + "." + engine + ".log"; }
};

}  // namespace anatest

#endif
