// The hand-off on a running channel: containers on their own threads with
// sample engine libraries, fed the way the module entry feeds them, and a
// channel of quex-host with torvane loaded as the host loads it. Results of a
// frame come back on later frames; a hung engine does not hold up the
// channel's teardown.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "container/handoff_test_util.h"
#include "quex/dirs.h"

using namespace handofftest;

namespace {

conttest::ProcessSettings settings;

// The wait for results is long here: only a stop can end it in these tests.
struct LongCollection {
	LongCollection() { setenv("TORVANE_COLLECT_TIMEOUT_MS", "600000", 1); }
} longCollection;

const std::string kEngineDir = std::string(QUEX_BUILD_DIR) + "/vae";

// The time stamp of a result element ("sec.usec" in list.obj1.pts), or -1.
double resultStamp(const quex_json* element) {
	const quex_json* obj = quex_json_object_get(quex_json_object_get(element, "list"), "obj1");
	const char* pts = quex_json_string_get(quex_json_object_get(obj, "pts"));
	return pts ? atof(pts) : -1;
}

const char* resultEngine(const quex_json* element) {
	const quex_json* obj = quex_json_object_get(quex_json_object_get(element, "list"), "obj1");
	return quex_json_string_get(quex_json_object_get(obj, "engine"));
}

// Feeds 640x360 FULL pictures, 40 ms apart, the way the module entry does,
// until a handed-back frame carries a result of `engine` or the limit passes.
// Returns the carrying frame's time stamp and the result's, or {-1, -1}.
std::pair<double, double> feedUntilResult(Frames& frames, AnalyzerContainer* container, const char* engine) {
	std::pair<double, double> found{-1, -1};
	long index = 0;
	fwtest::waitFor([&] {
		const long usec = index++ * 40000;
		CPMediaFrame frame = frames.frame(MediaFrame::FULL, T + usec / 1000000, usec % 1000000, 640, 360);
		if (!container->isReady(frame))
			frame->status = MediaFrame::STATUS_SKIPPED;
		container->pushFrame(frame);
		quex_frame* back = container->getReadyFrame(MediaFrame::FULL);
		if (!back)
			return false;
		const timeval pts = quex_frame_get_pts(back);
		quex_json* metadata = conttest::parse(conttest::metadataText(back).c_str());
		conttest::dropRef(back);
		for (size_t i = 0; i < quex_json_array_size(metadata); ++i) {
			const quex_json* element = quex_json_array_get(metadata, i);
			const char* name = resultEngine(element);
			if (name && std::string(name) == engine)
				found = {pts.tv_sec + pts.tv_usec / 1e6, resultStamp(element)};
		}
		quex_json_unref(metadata);
		return found.first >= 0;
	});
	return found;
}

TEST(Channel, ResultsOfALibraryEngineComeBackOnLaterFrames) {
	conttest::writeEngineList("[{\"name\":\"smpl-results\"}]");
	Frames frames;
	conttest::Section section({{"VAE_ENGINES", "{\"smpl-results\":{\"active\":true,\"maxFps\":100}}"}});
	conttest::RunningContainer container(section.get(), frames.objId());

	const auto stamps = feedUntilResult(frames, container.get(), "smpl-results");
	ASSERT_GE(stamps.first, 0) << "no frame came back with a result";
	// Filed under the analysed frame's time, it travels on the next frame handed
	// back that is not older. That is a later frame when the caller takes its
	// frame back before the analysis ends, and the analysed frame itself when
	// the container and engine threads finish first (a loaded machine may hold
	// the caller back that long); never an earlier frame.
	EXPECT_GE(stamps.first, stamps.second);
	EXPECT_GE(stamps.second, static_cast<double>(T));
}

TEST(Channel, HungEngineDoesNotHoldUpTheTeardown) {
	conttest::writeEngineList("[{\"name\":\"smpl-hang\"}]");
	Frames frames;
	conttest::Section section({{"VAE_ENGINES", "{\"smpl-hang\":{\"active\":true,\"maxFps\":100}}"}});
	auto container = std::make_unique<conttest::RunningContainer>(section.get(), frames.objId());

	void* engine = dlopen((kEngineDir + "/libvae-smpl-hang.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(engine, nullptr) << "the container did not load the engine";
	auto busy = reinterpret_cast<int (*)()>(dlsym(engine, "sampleEngineBusy"));
	ASSERT_NE(busy, nullptr);
	const int before = busy();
	long index = 0;
	// Frames until the engine has one it will never answer.
	ASSERT_TRUE(fwtest::waitFor([&] {
		CPMediaFrame frame = frames.frame(MediaFrame::FULL, T + index++, 0, 640, 360);
		(*container)->pushFrame(frame);
		conttest::dropRef((*container)->getReadyFrame(MediaFrame::FULL));
		return busy() > before;
	}));

	// The channel's teardown: stop, join and delete, while the container
	// thread waits for the result.
	Background teardown([&] {
		container.reset();
		return 0;
	});
	EXPECT_TRUE(teardown.done()) << "the teardown hangs";
	dlclose(engine);
}

// ---- a channel of quex-host ----

std::string makeDir(const std::string& path) {
	quex_mkdir(path.c_str(), 0755);
	return path;
}

// Runs quex-host with `args` and `env` added to this process's environment;
// its exit status, or -1 when it had to be killed after the limit.
int runQuexHost(const std::vector<std::string>& args, const std::vector<std::string>& env) {
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		for (const std::string& assignment : env)
			putenv(const_cast<char*>(assignment.c_str()));
		std::vector<char*> argv;
		static std::string program = std::string(QUEX_BUILD_DIR) + "/quex-host";
		argv.push_back(program.data());
		for (const std::string& arg : args)
			argv.push_back(const_cast<char*>(arg.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	int status = 0;
	const bool ended = fwtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
	                                   std::chrono::seconds(60));
	if (!ended) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QuexHostChannel, EngineMetadataAppearsOnLaterFrames) {
	const std::string dir = makeDir(conttest::varDir() + "/quex-host-" + conttest::newObjectId());
	const std::string var = makeDir(dir + "/var");
	makeDir(var + "/log");
	makeDir(var + "/vae");
	conttest::writeFile(var + "/log/vae.stat", "[general]\nSTAT_VAE_LIST = [{\"name\":\"smpl-results\"}]\n");
	conttest::writeFile(var + "/vae/.discovered", "");
	const std::string out = dir + "/frames.jsonl";

	const int status = runQuexHost(
	    {"--var-dir", var, "--module-dir", QUEX_MODULE_DIR_BUILT, "--out", out, "--log", dir + "/quex-host.log",
	     "channel", "--id", "c0ffee", "--frames", "40", "--fps", "40", "--size", "640x360", "--var",
	     "VAE_ENGINES={\"smpl-results\":{\"active\":true,\"maxFps\":100}}"},
	    {"QUEX_MODULES=torvane.so", "TORVANE_OPT_DIR=" + makeDir(dir + "/opt"), "TORVANE_TMP_DIR=" + makeDir(dir + "/tmp"),
	     "TORVANE_SCHEMA_DIR=" + dir + "/schemas", "TORVANE_DISCOVERY_POLL_MS=5", "TORVANE_REPLICATOR_TICK_MS=10"});
	ASSERT_EQ(status, 0) << "quex-host failed; its log is " << dir << "/quex-host.log";

	std::ifstream lines(out);
	std::string line;
	int frames = 0;
	int carrying = 0;
	int carryingEarlier = 0;
	while (std::getline(lines, line)) {
		quex_json* record = conttest::parse(line.c_str());
		const char* kind = quex_json_string_get(quex_json_object_get(record, "kind"));
		if (kind && std::string(kind) == "frame") {
			++frames;
			const double pts = atof(quex_json_string_get(quex_json_object_get(record, "pts")));
			const char* text = quex_json_string_get(quex_json_object_get(record, "metadata"));
			quex_json* metadata = text ? conttest::parse(text) : nullptr;
			for (size_t i = 0; i < quex_json_array_size(metadata); ++i) {
				const quex_json* element = quex_json_array_get(metadata, i);
				const char* engine = resultEngine(element);
				if (!engine || std::string(engine) != "smpl-results")
					continue;
				++carrying;
				// A frame carries the results filed up to its own time stamp plus 10 ms: as a rule
				// those of earlier frames, its own only when the host thread handed it back late.
				EXPECT_LE(resultStamp(element), pts + 0.010) << line;
				carryingEarlier += resultStamp(element) < pts ? 1 : 0;
			}
			quex_json_unref(metadata);
		}
		quex_json_unref(record);
	}
	EXPECT_EQ(frames, 40);
	EXPECT_GT(carrying, 0) << "no frame carried the engine's results; see " << out;
	EXPECT_GT(carryingEarlier, 0) << "no frame carried the results of an earlier frame; see " << out;
}

}  // namespace
