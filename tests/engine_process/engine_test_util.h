// Helpers of the out-of-process analyzer tests: the process's settings, the sample engine's
// launcher and scenario, its records, picture frames, and a stand-in parent that counts removals.
//
// The tests run in a class-test process (torvane.so loaded global, the cases bound to it) whose
// variable-data directory is fresh. The settings point the engine programs and sockets into it
// before the first analyzer reads them; every case uses its own object id, so its socket, its
// records and its configuration directory are its own.
#ifndef TORVANE_ENGINE_TEST_UTIL_H
#define TORVANE_ENGINE_TEST_UTIL_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "Analyzer64.h"
#include "framework/fw_test_util.h"
#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Module.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/json.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/objects.h"

namespace enginetest {

constexpr std::chrono::seconds kWaitLimit{20};

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

inline std::string varDir() {
	const char* dir = std::getenv("TORVANE_TEST_VAR_DIR");
	return dir ? dir : "/nonexistent";
}
inline std::string optDir() { return varDir() + "/opt-vae"; }
inline std::string tmpDir() { return varDir() + "/tmp"; }

// Points the settings into the variable-data directory and sets the given ones. Each case
// library holds one at namespace scope, so it runs when the library is loaded.
struct ProcessSettings {
	explicit ProcessSettings(const std::vector<std::pair<const char*, const char*>>& more = {}) {
		quex_mkdir(optDir().c_str(), 0755);
		quex_mkdir(tmpDir().c_str(), 0755);
		setenv("TORVANE_OPT_DIR", optDir().c_str(), 1);
		setenv("TORVANE_TMP_DIR", tmpDir().c_str(), 1);
		setenv("TORVANE_ENGINE_EXEC_DELAY_MS", "0", 1);
		setenv("TORVANE_ENGINE_KILL_STEP_MS", "100", 1);
		for (const auto& setting : more)
			setenv(setting.first, setting.second, 1);
		// Engines see the host's environment: the sample engine finds the socket directory there.
	}
};

inline std::string newObjectId() {
	static std::atomic<unsigned> next{1};
	char id[32];
	snprintf(id, sizeof id, "%08x%04x", static_cast<unsigned>(getpid()), next++);
	return id;
}

inline std::string readFile(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines(const std::string& text) {
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// The launcher of `engine` at its first place (<opt>/<engine>/bin/start-vae-engine): the
// sample launcher script, or the sample engine itself (what a shell would reset stays seen).
inline void installLauncher(const std::string& engine, const char* program = SAMPLE_ENGINE_LAUNCHER) {
	const std::string bin = optDir() + "/" + engine + "/bin";
	quex_mkdir(bin.c_str(), 0755);
	const std::string launcher = bin + "/start-vae-engine";
	if (!exists(launcher) && symlink(program, launcher.c_str()) != 0)
		ADD_FAILURE() << "cannot install " << launcher;
}

// A launcher script of `engine` at its first place, holding `script`.
inline void installScriptLauncher(const std::string& engine, const std::string& script) {
	const std::string bin = optDir() + "/" + engine + "/bin";
	quex_mkdir(bin.c_str(), 0755);
	const std::string launcher = bin + "/start-vae-engine";
	writeFile(launcher, script);
	chmod(launcher.c_str(), 0755);
}

// The discovery program of `engine`, printing `answer`.
inline void installDiscovery(const std::string& engine, const std::string& answer) {
	const std::string bin = optDir() + "/" + engine + "/bin";
	quex_mkdir(bin.c_str(), 0755);
	const std::string program = bin + "/discovery";
	if (!exists(program) && symlink(SAMPLE_ENGINE_DISCOVERY, program.c_str()) != 0)
		ADD_FAILURE() << "cannot install " << program;
	writeFile(program + ".json", answer);
}

// What one sample engine of (object id, engine) leaves.
struct Engine {
	std::string objId;
	std::string name;

	std::string base() const { return tmpDir() + "/" + objId + "." + name; }
	std::string socketPath() const { return base() + ".sock"; }
	std::string recordDir() const { return base() + ".record"; }
	std::string record(const char* file) const { return readFile(recordDir() + "/" + file); }
	std::vector<std::string> messages() const { return lines(record("messages")); }
	bool hasMessage(const std::string& start) const {
		for (const auto& line : messages())
			if (line.rfind(start, 0) == 0)
				return true;
		return false;
	}
	bool waitMessage(const std::string& start) const {
		return waitFor([&] { return hasMessage(start); });
	}
	pid_t pid() const { return static_cast<pid_t>(std::atoi(record("pid").c_str())); }
	void scenario(const std::string& text) const { writeFile(base() + ".scenario", text); }
	// Forgets what the last engine process recorded, before the next one starts.
	void clearRecords() const {
		for (const char* file : {"messages", "wire", "pid", "args", "launcher-args", "fds", "sigmask"})
			unlink((recordDir() + "/" + file).c_str());
	}
};

// True while the process exists in any form (a zombie included).
inline bool processExists(pid_t pid) { return pid > 0 && exists("/proc/" + std::to_string(pid)); }

// True while the process runs: it exists and is no zombie. A process that is not our child is
// reaped by whoever adopted it, if at all.
inline bool processRunning(pid_t pid) {
	const std::string stat = pid > 0 ? readFile("/proc/" + std::to_string(pid) + "/stat") : "";
	const size_t name = stat.rfind(')');
	return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

// The parent an analyzer asks to be removed from; counts the requests and keeps the
// analyzer's state at the last one.
class Parent : public ostravine::CompositeModule {
public:
	Parent() : CompositeModule("test parent") {}
	void removeChild(ostravine::Module* child) override {
		if (auto* analyzer = dynamic_cast<ostravine::Analyzer*>(child)) {
			ostravine::MutexGuard guard(analyzer->statsLock_);
			stateAtRemoval.store(analyzer->stats_.state);
		}
		removals.fetch_add(1);
		CompositeModule::removeChild(child);
	}
	std::atomic<int> removals{0};
	std::atomic<int> stateAtRemoval{-1};
};

// The analyzer's child: keeps every result frame in its queue (it has no thread).
class Collector : public ostravine::Module {
public:
	Collector() : Module("collector") {}
	// The next result, waiting a bounded time; a null handle when none came.
	ostravine::CPMediaFrame next() {
		if (!waitFor([this] { return queueSize() > 0; }))
			return ostravine::CPMediaFrame();
		return popFrame();
	}
};

// A video frame with a picture of the format whose planes hold the bytes y, u and v (or,
// packed, y only). The source size (MediaFrame width and height) is the picture's unless given.
inline ostravine::CPMediaFrame pictureFrame(int width, int height, int format, long seconds = 10, long micros = 0,
                                            int sourceWidth = 0, int sourceHeight = 0, uint8_t y = 0x10,
                                            uint8_t u = 0x80, uint8_t v = 0xf0) {
	quex_frame* host = quex_frame_alloc("0", QUEX_STREAM_FULL);
	AVFrame* picture = quex_frame_picture_alloc(width, height, format);
	const uint8_t fill[3] = {y, u, v};
	for (int p = 0; p < 3 && picture->data[p]; ++p) {
		const int rows = p == 0 ? height : (height + 1) / 2;
		for (int r = 0; r < rows; ++r)
			memset(picture->data[p] + static_cast<ptrdiff_t>(r) * picture->linesize[p], fill[p],
			       static_cast<size_t>(picture->linesize[p]));
	}
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, picture, sizeof(AVFrame), QUEX_FRAME_OBJECT);
	quex_frame_set_pts(host, timeval{seconds, micros});
	auto* frame = new ostravine::MediaFrame(host, 0);
	if (sourceWidth) {
		frame->width = static_cast<uint16_t>(sourceWidth);
		frame->height = static_cast<uint16_t>(sourceHeight);
	}
	return ostravine::CPMediaFrame(frame);
}

// A channel section with the engine list variable.
class Section {
public:
	Section() {
		cat_ = quex_category_new("channel", "test", 0);
		quex_variable_append(cat_, _quex_variable_new("VAE_ENGINES", "{}", "test"));
	}
	~Section() { quex_category_destroy(cat_); }
	Section(const Section&) = delete;
	Section& operator=(const Section&) = delete;
	quex_category* get() { return cat_; }

private:
	quex_category* cat_;
};

// Captures the host's log lines for its life (the framework tests' capture), and tells the
// level a line was logged at.
class LogCapture : public fwtest::LogCapture {
public:
	// The level word of the first line that holds `needle` ("ERROR", "WARNING"...), "" when none.
	std::string levelOf(const std::string& needle) const {
		for (const auto& line : lines(text())) {
			if (line.find(needle) == std::string::npos)
				continue;
			const size_t at = line.find("] ");
			const size_t end = line.find('[', at);
			return at == std::string::npos || end == std::string::npos ? "?" : line.substr(at + 2, end - at - 2);
		}
		return "";
	}
};

// Debug lines of the analyzer's source file, for the cases that look at them.
struct DebugLines {
	DebugLines() {
		quex_options |= QUEX_OPT_FLAG_DEBUG_MODULE;
		quex_debug_set_by_module("Analyzer64.cpp", 10);
	}
	~DebugLines() { quex_debug_set_by_module("Analyzer64.cpp", 0); }
};

// One analyzer under test with its parent, result collector and channel section.
struct Rig {
	std::string objId = newObjectId();
	std::string name = "sample";
	std::string engineSpecific = "{}";
	Parent parent;
	Collector results;
	Section section;
	std::unique_ptr<ostravine::Analyzer64> analyzer;

	Engine engine() const { return Engine{objId, name}; }

	// Leaves an up-to-date saved engine configuration, so that construction asks nothing.
	void saveConfig() const {
		const std::string dir = ostravine::k_quex_conf_dir + "/" + objId;
		quex_mkdir(dir.c_str(), 0755);
		writeFile(dir + "/conf." + name,
		          "{\"plugin\":\"VAE\",\"kind\":\"config\",\"version\":2,\"conf-version\":\"c1\","
		          "\"conf-name\":\"cfg\",\"engine-specific\":" + engineSpecific + "}");
	}
	ostravine::Analyzer64& make(bool withLauncher = true) {
		if (withLauncher)
			installLauncher(name);
		saveConfig();
		analyzer = std::make_unique<ostravine::Analyzer64>(&parent, section.get(), objId, "3", name,
		                                                   ostravine::MediaFrame::FULL, 1, 30, "VAE", 2, "cfg",
		                                                   "c1", "", "");
		return *analyzer;
	}
	// Starts the analyzer's thread, then gives it the result collector (a child present at the
	// start would get a thread of its own, as the container knows).
	void run() {
		analyzer->start();
		analyzer->addChild(&results);
	}
	// Builds and starts the analyzer; true when its engine connected.
	bool start(bool withLauncher = true) {
		make(withLauncher);
		run();
		return waitFor([this] { return analyzer->ready_.load(); });
	}
	// Pushes a frame and waits for its result.
	ostravine::CPMediaFrame exchange(ostravine::CPMediaFrame frame) {
		analyzer->pushFrame(frame);
		return results.next();
	}
	int state() {
		ostravine::MutexGuard guard(analyzer->statsLock_);
		return analyzer->stats_.state;
	}
	std::string reason() {
		ostravine::MutexGuard guard(analyzer->statsLock_);
		return analyzer->stats_.reason ? analyzer->stats_.reason : "";
	}
	// Stops, joins and deletes the analyzer (its destroy ends the engine).
	void finish() {
		if (!analyzer)
			return;
		analyzer->stop();
		try {
			analyzer->join();
		} catch (const ostravine::ThreadException&) {
		}
		analyzer.reset();
	}
	~Rig() { finish(); }
};

// Runs `body` while engine processes are watched through their process descriptors, then while
// the system refuses them (an older kernel, a seccomp profile); the system call is back after.
inline void inBothWatchModes(const std::function<void(bool pidfd)>& body) {
	struct Restore {
		~Restore() { torvane_test_engine_pidfd_open(nullptr); }
	} restore;
	int (*const refuse)(pid_t, unsigned) = [](pid_t, unsigned) {
		errno = ENOSYS;
		return -1;
	};
	for (const bool pidfd : {true, false}) {
		SCOPED_TRACE(pidfd ? "process descriptor" : "no process descriptor");
		torvane_test_engine_pidfd_open(pidfd ? nullptr : refuse);
		body(pidfd);
	}
}

// After an engine failure the connection is closed: the analyzer's end writes nothing to it,
// and the failure's own line stays the one error about the engine's end.
inline void expectNothingSentAfterFailure(const LogCapture& log) {
	EXPECT_FALSE(log.has("Bad file descriptor")) << log.text();
	EXPECT_FALSE(log.has("Failed to send SHUTDOWN")) << log.text();
}

// An analyzer FREEZED because its engine process ended before a connection: the process was
// reaped then and its record is kept, so it is not restarted, and its end signals nothing.
inline void expectFrozenWithEngineProcessReaped(Rig& rig, const LogCapture& log) {
	EXPECT_EQ(rig.state(), 6);
	EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
	EXPECT_FALSE(rig.analyzer->ready_.load());
	const pid_t pid = rig.analyzer->child_pid_;
	EXPECT_NE(pid, 0) << "the record of the engine process is kept";
	EXPECT_FALSE(processExists(pid)) << "not reaped";
	rig.analyzer->resetConfig();
	EXPECT_EQ(rig.analyzer->child_pid_, pid) << "a frozen analyzer is not restarted";
	rig.finish();
	EXPECT_FALSE(log.has("still alive")) << "an ended process was signalled";
	EXPECT_FALSE(log.has("could not be reaped"));
	expectNothingSentAfterFailure(log);
}

inline std::string jsonText(const quex_json* value) {
	char* text = quex_json_dump_string_format(value, 0);
	std::string out = text ? text : "null";
	quex_json_free(text);
	return out;
}

}  // namespace enginetest

#endif
