// Helpers of the container tests: the process's directories and settings,
// channel sections, fresh object ids, host frames, containers that are run and
// taken down, and log capture.
//
// The tests run in a class-test process (torvane.so loaded global, the cases
// bound to it). Its variable-data directory is fresh; the engine and schema
// settings point into it before the first container or analyzer reads them,
// so nothing outside that directory is touched. Engine libraries come from
// the build's engine directory (the module directory + "/../vae").
#ifndef TORVANE_CONTAINER_TEST_UTIL_H
#define TORVANE_CONTAINER_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include "AnalyzerContainer.h"
#include "MediaFrame.h"
#include "framework/fw_test_util.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/memory.h"
#include "quex/objects.h"

extern "C" {
void torvane_test_clock_set(long seconds, long microseconds);
void torvane_test_clock_release(void);
}

namespace conttest {

using fwtest::LogCapture;

inline std::string varDir() {
	const char* dir = std::getenv("TORVANE_TEST_VAR_DIR");
	return dir ? dir : "/nonexistent";
}
inline std::string schemaDir() { return varDir() + "/schemas"; }

// Points torvane's settings into the test's variable-data directory. Each case
// library holds one at namespace scope, so that it runs when the library is
// loaded, before anything reads the settings.
struct ProcessSettings {
	ProcessSettings() {
		const std::string opt = varDir() + "/opt-vae";
		const std::string tmp = varDir() + "/tmp";
		quex_mkdir(opt.c_str(), 0755);
		quex_mkdir(tmp.c_str(), 0755);
		quex_mkdir((varDir() + "/log").c_str(), 0755);
		setenv("TORVANE_OPT_DIR", opt.c_str(), 1);
		setenv("TORVANE_TMP_DIR", tmp.c_str(), 1);
		setenv("TORVANE_SCHEMA_DIR", schemaDir().c_str(), 1);
		// Out-of-process engines have no launcher here: let their start give up soon.
		setenv("TORVANE_ENGINE_ACCEPT_TIMEOUT_MS", "200", 1);
		setenv("TORVANE_ENGINE_EXEC_DELAY_MS", "0", 1);
		setenv("TORVANE_ENGINE_KILL_STEP_MS", "10", 1);
	}
};

// A fresh hexadecimal object id for each call.
inline std::string newObjectId() {
	static std::atomic<unsigned> next{1};
	char id[32];
	snprintf(id, sizeof id, "%x%04x", static_cast<unsigned>(getpid()) & 0xfffff, next++);
	return id;
}

inline void writeFile(const std::string& path, const std::string& text) {
	std::ofstream(path, std::ios::binary) << text;
}

// The engine list the container reads: "/log/vae.stat" with `list` as
// STAT_VAE_LIST; a null list removes the file.
inline void writeEngineList(const char* list) {
	const std::string path = varDir() + "/log/vae.stat";
	if (!list) {
		unlink(path.c_str());
		return;
	}
	writeFile(path, std::string("[general]\nSTAT_VAE_LIST = ") + list + "\n");
}

// A channel configuration section with the given variables, destroyed with the object.
class Section {
public:
	Section() : Section(std::initializer_list<std::pair<std::string, std::string>>{}) {}
	explicit Section(std::initializer_list<std::pair<std::string, std::string>> vars) {
		cat_ = quex_category_new("channel", "test", 0);
		for (const auto& v : vars)
			quex_variable_update(cat_, v.first.c_str(), v.second.c_str());
	}
	~Section() { quex_category_destroy(cat_); }
	Section(const Section&) = delete;
	Section& operator=(const Section&) = delete;
	quex_category* get() { return cat_; }
	void set(const std::string& name, const std::string& value) {
		quex_variable_update(cat_, name.c_str(), value.c_str());
	}

private:
	quex_category* cat_;
};

// A container as the module entry runs one: made, started (set-up on its
// thread), and stopped, joined and deleted with the object.
class RunningContainer {
public:
	RunningContainer(quex_category* cfg, const std::string& objId)
	    : container_(new ostravine::AnalyzerContainer(cfg, objId.c_str())) {
		container_->start();
	}
	~RunningContainer() {
		container_->stop();
		try {
			container_->join();
		} catch (const ostravine::ThreadException&) {
		}
		delete container_;
	}
	RunningContainer(const RunningContainer&) = delete;
	RunningContainer& operator=(const RunningContainer&) = delete;
	ostravine::AnalyzerContainer* operator->() { return container_; }
	ostravine::AnalyzerContainer* get() { return container_; }

private:
	ostravine::AnalyzerContainer* container_;
};

// The analyzers of the container's child list, in order (borrowed).
inline std::vector<ostravine::Module*> children(ostravine::AnalyzerContainer* container) {
	std::vector<ostravine::Module*> list;
	ostravine::CompositeModule::Iterator it(container);
	while (ostravine::Module* child = it.next())
		list.push_back(child);
	return list;
}

// A host frame the way the host hands one over: one reference for the
// caller, time stamp, media type, and a host block of `bytes` bytes (each the
// low byte of its index) owned by the frame in its data slot.
inline quex_frame* hostFrame(const std::string& objId, int stream, long sec, long usec,
                             int type = QUEX_FRAME_TYPE_VIDEO, size_t bytes = 64) {
	quex_frame* frame = quex_frame_alloc(objId.c_str(), stream);
	quex_frame_set_pts(frame, timeval{sec, usec});
	quex_frame_set_type(frame, type);
	if (bytes) {
		auto* data = static_cast<unsigned char*>(__quex_malloc(bytes, __FILE__, __LINE__, __func__));
		for (size_t i = 0; i < bytes; ++i)
			data[i] = static_cast<unsigned char>(i);
		quex_frame_set_data(frame, QUEX_FRAME_SLOT_DATA, data, bytes, QUEX_FRAME_OWNED);
	}
	return frame;
}

// The module entry's wrapping of a host frame: a media frame holding its own reference.
inline ostravine::CPMediaFrame wrap(quex_frame* frame) {
	return ostravine::CPMediaFrame(new ostravine::MediaFrame(frame, 1));
}

inline void dropRef(quex_frame* frame) {
	if (frame)
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
}

// The metadata text of a host frame's slot 3, "" when it has none.
inline std::string metadataText(quex_frame* frame) {
	size_t size = 0;
	const char* text = static_cast<const char*>(quex_frame_get_data(frame, QUEX_FRAME_SLOT_METADATA, &size));
	return text ? std::string(text, size) : std::string();
}

inline quex_json* parse(const char* text) {
	quex_json_error error;
	memset(&error, 0, sizeof error);
	return quex_json_load_string(text, &error);
}

}  // namespace conttest

#endif
