// quex-host demo end to end: the program runs once for the Demo suite, in a directory of the
// test's own, as a child of this process; the cases then read its summary, its JSON lines, its
// log and what it left behind. DemoDeadline runs it once more with its camera frozen. This
// process is a child subreaper, so that any process the demo leaves running (a fixture server,
// an engine process) is adopted by it and shows up here.
#include <gtest/gtest.h>

#include "quex/json.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDemoBoundSeconds = 120;  // far above the demo's own 30 s, for sanitizer builds

std::string slurp(const std::string &path) {
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

const char *text_of(const quex_json *value, const char *key) {
	const char *t = quex_json_string_get(quex_json_object_get(value, key));
	return t ? t : "";
}

// The value after "label" up to the end of its line in the summary; "" when absent.
std::string summary_value(const std::string &summary, const std::string &label) {
	size_t at = summary.find(label);
	if (at == std::string::npos)
		return "";
	at += label.size();
	return summary.substr(at, summary.find('\n', at) - at);
}

// Children of this process that are still running, from every thread's list in /proc.
std::vector<pid_t> live_children() {
	std::vector<pid_t> pids;
	DIR *tasks = opendir("/proc/self/task");
	if (!tasks)
		return pids;
	while (dirent *task = readdir(tasks)) {
		if (task->d_name[0] == '.')
			continue;
		std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
		for (pid_t pid; children >> pid;)
			pids.push_back(pid);
	}
	closedir(tasks);
	return pids;
}

struct DemoRun {
	std::string dir;
	int status = -1;
	bool timed_out = false;
	std::string out, err;
	std::string json_path, log_path;
	std::chrono::steady_clock::time_point started;
	double seconds = 0;  // from the start to the end of the demo
	std::vector<quex_json *> lines;
	std::vector<std::string> bad_lines;
	std::vector<pid_t> adopted;  // processes the demo left behind

	~DemoRun() {
		for (auto *l : lines)
			quex_json_unref(l);
	}

	std::vector<const quex_json *> of_kind(const char *kind) const {
		std::vector<const quex_json *> r;
		for (auto *l : lines)
			if (std::string(text_of(l, "kind")) == kind)
				r.push_back(l);
		return r;
	}
};

DemoRun *run = nullptr;

// Starts quex-host demo in `run.dir` as a child of this process, with `options` before the
// command; its standard output and error go to files in that directory. This process becomes a
// child subreaper first, so that whatever the demo leaves running is adopted here.
pid_t start_demo(DemoRun &run, const std::vector<std::string> &options) {
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		return -1;
	const std::string out = run.dir + "/stdout", err = run.dir + "/stderr";
	run.started = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid == 0) {
		setenv("QUEX_DEMO_DIR", run.dir.c_str(), 1);
		freopen(out.c_str(), "w", stdout);
		freopen(err.c_str(), "w", stderr);
		freopen("/dev/null", "r", stdin);
		std::vector<char *> argv = {const_cast<char *>(QUEX_HOST_PROGRAM)};
		for (const auto &option : options)
			argv.push_back(const_cast<char *>(option.c_str()));
		argv.push_back(const_cast<char *>("demo"));
		argv.push_back(nullptr);
		execv(QUEX_HOST_PROGRAM, argv.data());
		_exit(127);
	}
	return pid;
}

// Waits for the demo started by start_demo to end (killing it after kDemoBoundSeconds), ends
// what it left behind and reads its summary and JSON lines into `run`.
void finish_demo(pid_t pid, DemoRun &run) {
	int status = 0;
	const auto deadline = run.started + std::chrono::seconds(kDemoBoundSeconds);
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			run.timed_out = true;
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	// Whatever is still our child now was the demo's and outlived it: reap the ones that have
	// ended, end and reap the ones still running (a stopped one too).
	for (pid_t left; (left = waitpid(-1, nullptr, WNOHANG)) > 0;)
		run.adopted.push_back(left);
	for (pid_t left : live_children()) {
		run.adopted.push_back(left);
		kill(left, SIGKILL);
		waitpid(left, nullptr, 0);
	}
	run.out = slurp(run.dir + "/stdout");
	run.err = slurp(run.dir + "/stderr");
	run.json_path = summary_value(run.out, "JSON lines: ");
	run.json_path = run.json_path.substr(0, run.json_path.find(" ("));
	run.log_path = summary_value(run.out, "  log:        ");
	std::istringstream lines(slurp(run.json_path));
	for (std::string line; std::getline(lines, line);) {
		quex_json_error e{};
		if (quex_json *v = quex_json_load_string(line.c_str(), &e))
			run.lines.push_back(v);
		else
			run.bad_lines.push_back(line);
	}
}

void remove_demo_dir(const DemoRun &run) {
	if (!run.dir.empty()) {
		EXPECT_EQ(std::system(("rm -rf '" + run.dir + "'").c_str()), 0);
	}
}

bool make_demo_dir(DemoRun &run) {
	char pattern[] = "/tmp/quex-demo-test-XXXXXX";
	if (!mkdtemp(pattern))
		return false;
	run.dir = pattern;
	return true;
}

// The lines of the summary's section `heading` (its indented lines), one text.
std::string summary_section(const std::string &summary, const std::string &heading) {
	size_t at = summary.find("\n" + heading + "\n");
	if (at == std::string::npos)
		return "";
	std::istringstream rest(summary.substr(at + heading.size() + 2));
	std::string section;
	for (std::string line; std::getline(rest, line) && line.rfind("  ", 0) == 0;)
		section += line + "\n";
	return section;
}

class Demo : public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		run = new DemoRun;
		ASSERT_TRUE(make_demo_dir(*run));
		pid_t pid = start_demo(*run, {});
		ASSERT_GE(pid, 0);
		finish_demo(pid, *run);
	}

	static void TearDownTestSuite() {
		remove_demo_dir(*run);
		delete run;
		run = nullptr;
	}
};

TEST_F(Demo, EndsByItselfWithStatusZeroAndLeavesNothingRunning) {
	ASSERT_FALSE(run->timed_out) << run->out << run->err;
	EXPECT_EQ(run->status, 0) << run->out << run->err;
	EXPECT_TRUE(run->adopted.empty()) << run->adopted.size() << " process(es) outlived the demo";
	EXPECT_EQ(run->out.find("Problems\n"), std::string::npos) << run->out;
	for (const char *heading : {"quex-host demo: ", "What ran\n", "Frames handed back: ", "Metadata per engine\n",
	                            "Audit entries: ", "Plate hits: ", "Statistics\n", "Camera probe\n"})
		EXPECT_NE(run->out.find(heading), std::string::npos) << heading << " missing from\n" << run->out;
}

TEST_F(Demo, KeepsEveryObservationAsAJsonLineInTheFileItNames) {
	ASSERT_FALSE(run->json_path.empty()) << run->out;
	EXPECT_EQ(run->json_path.rfind(run->dir + "/quex-demo-", 0), 0u) << run->json_path;
	EXPECT_TRUE(run->bad_lines.empty()) << run->bad_lines.front();
	EXPECT_NE(run->out.find("(" + std::to_string(run->lines.size()) + " lines)"), std::string::npos) << run->out;
	for (const quex_json *line : run->lines) {
		const std::string kind = text_of(line, "kind");
		EXPECT_TRUE(kind == "frame" || kind == "audit" || kind == "stats" || kind == "discovery") << kind;
	}
}

TEST_F(Demo, ProbesTheCameraAndRaisesItsEvents) {
	auto discovery = run->of_kind("discovery");
	ASSERT_EQ(discovery.size(), 1u) << run->out;
	EXPECT_STREQ(text_of(discovery[0], "model"), "P1375-E");
	EXPECT_STREQ(text_of(discovery[0], "serial"), "ACCC8E0DE300");
	const std::string events = text_of(quex_json_object_get(discovery[0], "attrs"), "SENSOREVENTS");
	EXPECT_NE(events.find("{\"type\":\"IO.1\",\"description\":\"Sensor alarm (digital input) (Door)\"}"),
	          std::string::npos)
	    << events;

	// The initial state of each port is absorbed; the door twice and the gate once come through,
	// each asking for a snapshot of the camera that records on events.
	std::vector<std::string> texts;
	for (const quex_json *line : run->of_kind("audit")) {
		if (quex_json_integer_get(quex_json_object_get(line, "entry_kind")) != 3)
			continue;
		const quex_json *entry = quex_json_object_get(line, "entry");
		EXPECT_STREQ(text_of(entry, "realm"), "demo-site");
		const quex_json *snapshot = quex_json_array_get(quex_json_object_get(entry, "snapshots"), 0);
		EXPECT_STREQ(text_of(snapshot, "id"), "c1");
		const quex_json *message = quex_json_object_get(
		    quex_json_object_get(quex_json_object_get(quex_json_object_get(entry, "v2"), "classifiers"), "message"),
		    "attrs");
		texts.push_back(text_of(message, "text"));
	}
	EXPECT_EQ(texts, (std::vector<std::string>{"IO.1 (Door)", "IO.1 (Door)", "IO.0 (Gate)"})) << run->out;
	EXPECT_EQ(summary_value(run->out, "  camera event         "), "3");
}

// Both engines run on the channel: each analyzer is switched on and off again, the channel's
// frames come back, and the last statistics name both engines.
TEST_F(Demo, RunsTheChannelThroughBothEngines) {
	auto frames = run->of_kind("frame");
	EXPECT_FALSE(frames.empty()) << run->out;
	for (const quex_json *frame : frames) {
		EXPECT_STREQ(text_of(frame, "stream"), "FULL");
		EXPECT_STREQ(text_of(frame, "objid"), "d1");
	}
	std::vector<std::string> changes;
	for (const quex_json *line : run->of_kind("audit")) {
		const quex_json *digest = quex_json_object_get(
		    quex_json_object_get(quex_json_object_get(quex_json_object_get(line, "entry"), "classifiers"), "digest"),
		    "attrs");
		if (digest)
			changes.push_back(std::string(text_of(digest, "vaeName")) + " " + text_of(digest, "statusNew"));
	}
	for (const char *expected : {"motion ON", "plates ON", "motion STOPPED", "plates STOPPED"})
		EXPECT_NE(std::find(changes.begin(), changes.end(), expected), changes.end()) << expected << "\n" << run->out;

	std::string last_stats;
	for (const quex_json *line : run->of_kind("stats"))
		if (std::string(text_of(line, "key")) == "STAT_VAE_STATS" && std::string(text_of(line, "id")) == "d1")
			last_stats = text_of(line, "value");
	quex_json_error e{};
	quex_json *stats = quex_json_load_string(last_stats.c_str(), &e);
	ASSERT_NE(stats, nullptr) << last_stats;
	EXPECT_NE(quex_json_object_get(stats, "motion"), nullptr) << last_stats;
	EXPECT_NE(quex_json_object_get(stats, "plates"), nullptr) << last_stats;
	quex_json_unref(stats);
}

// Both engines put metadata on the frames they saw, and it changes with the frames: the motion
// engine counts the frames it compared, the plate engine reads the scripted plates, which the
// analyzer looks up in the store the replicator filled.
TEST_F(Demo, ShowsMetadataOfBothEnginesAndThePlateHits) {
	std::map<std::string, std::set<long long>> frames_of;  // engine -> the frame counts it reported
	for (const quex_json *frame : run->of_kind("frame")) {
		quex_json_error e{};
		quex_json *metadata = quex_json_load_string(text_of(frame, "metadata"), &e);
		for (size_t i = 0; i < quex_json_array_size(metadata); ++i) {
			quex_json *list = quex_json_object_get(quex_json_array_get(metadata, i), "list");
			for (quex_json_iter *it = quex_json_object_iter(list); it; it = quex_json_object_iter_next(list, it)) {
				quex_json *item = quex_json_object_iter_value(it);
				if (quex_json *n = quex_json_object_get(item, "frame"))
					frames_of[text_of(item, "engine")].insert(quex_json_integer_get(n));
			}
		}
		quex_json_unref(metadata);
	}
	EXPECT_GT(frames_of["motion"].size(), 1u) << run->out;
	EXPECT_GT(frames_of["plates"].size(), 1u) << run->out;

	std::vector<std::string> hits, misses;
	for (const quex_json *line : run->of_kind("audit")) {
		if (std::string(text_of(line, "type")) != "metadata")
			continue;
		const quex_json *meta = quex_json_object_get(quex_json_object_get(line, "metadata"), "meta");
		for (size_t i = 0; i < quex_json_array_size(meta); ++i) {
			const quex_json *cls = quex_json_object_get(quex_json_array_get(meta, i), "cls");
			if (const quex_json *hit = quex_json_object_get(cls, "LPR-WL"))
				hits.push_back(std::string(text_of(hit, "val")) + " " + text_of(hit, "rule") + " " + text_of(hit, "conf"));
			else if (quex_json_object_get(cls, "LPR-plate"))
				misses.push_back(text_of(quex_json_object_get(cls, "message"), "text"));
		}
	}
	// The scripted reads come on the engine's frames 2 to 6.
	EXPECT_EQ(hits, (std::vector<std::string>{"AB123CD Wanted vehicles 93", "KX19ZTR Wanted vehicles 85"})) << run->out;
	EXPECT_EQ(misses, (std::vector<std::string>{"LPR. ZZ999(77%)", "LPR. ST4FF01(88%)", "LPR. AB123CD(64%)"}))
	    << run->out;
	EXPECT_EQ(summary_value(run->out, "Plate hits: "), "2");
}

// The log of the run: the store that the demo looks at is only ever joined once the replicator has
// made it, so Berkeley DB has nothing to complain about.
TEST_F(Demo, LogsNoBerkeleyDbError) {
	ASSERT_FALSE(run->log_path.empty()) << run->out;
	const std::string log = slurp(run->log_path);
	EXPECT_FALSE(log.empty()) << run->log_path;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);)
		EXPECT_EQ(line.find("BDB"), std::string::npos) << line;
}

// Each engine's statistics line gives the frame counts from the analyzer's start to the end of
// its last statistics period, which hold every published period's frames (the periods read back
// from the published texts: one per uptime at its end, its frames being its rate times its
// length), and says which figures are that last period's alone.
TEST_F(Demo, StatisticsGiveTheCountsOfAllPeriodsAndTheRatesOfTheLast) {
	struct Engine {
		std::map<long long, long long> frames;  // uptime at a period's end -> frames analyzed in it
		const quex_json *last = nullptr;        // its member of the last text
		double asked = -1, analyzed = -1;       // the last published counts
	};
	std::map<std::string, Engine> of;
	std::vector<std::unique_ptr<quex_json, void (*)(quex_json *)>> texts;  // the members above point into them
	for (const quex_json *line : run->of_kind("stats")) {
		const std::string metric = text_of(line, "metric");
		const double value = quex_json_number_value(quex_json_object_get(line, "value"));
		const std::string asked = "vae_frames_req_", analyzed = "vae_frames_analyzed_";
		if (metric.rfind(asked, 0) == 0)
			of[metric.substr(asked.size())].asked = value;
		else if (metric.rfind(analyzed, 0) == 0)
			of[metric.substr(analyzed.size())].analyzed = value;
		if (std::string(text_of(line, "key")) != "STAT_VAE_STATS")
			continue;
		quex_json_error e{};
		quex_json *stats = quex_json_load_string(text_of(line, "value"), &e);
		texts.emplace_back(stats, quex_json_unref);
		for (quex_json_iter *it = quex_json_object_iter(stats); it; it = quex_json_object_iter_next(stats, it)) {
			const quex_json *member = quex_json_object_iter_value(it);
			Engine &engine = of[quex_json_object_iter_key(it)];
			engine.last = member;
			const long long uptime = quex_json_integer_get(quex_json_object_get(member, "uptime_sec"));
			const quex_json *fps = quex_json_array_get(quex_json_object_get(member, "fps"), 0);
			if (uptime > 0)
				engine.frames[uptime] = std::llround(quex_json_number_value(quex_json_object_get(fps, "avg")) *
				                                     quex_json_number_value(quex_json_object_get(fps, "range")));
		}
	}
	const std::string statistics = summary_section(run->out, "Statistics");
	for (const char *name : {"motion", "plates"}) {
		const Engine &engine = of[name];
		ASSERT_NE(engine.last, nullptr) << name << "\n" << run->out;
		if (engine.frames.empty())
			continue;  // no period of this engine ended during the run
		long long in_periods = 0;
		for (const auto &[uptime, frames] : engine.frames)
			in_periods += frames;
		EXPECT_GE(engine.analyzed, static_cast<double>(in_periods)) << name;
		const quex_json *fps = quex_json_array_get(quex_json_object_get(engine.last, "fps"), 0);
		char expected[256];
		snprintf(expected, sizeof expected,
		         "; at the end of its last statistics period: uptime %s, frames %.0f asked / %.0f analyzed since the "
		         "start; in that period (%lld s): fps %.2f, latency %lld us",
		         text_of(engine.last, "uptime"), engine.asked, engine.analyzed,
		         quex_json_integer_get(quex_json_object_get(fps, "range")),
		         quex_json_number_value(quex_json_object_get(fps, "avg")),
		         quex_json_integer_get(quex_json_object_get(engine.last, "avg_latency_us")));
		EXPECT_NE(summary_value(statistics, std::string("channel d1 ") + name + ": ").find(expected), std::string::npos)
		    << expected << "\nin\n" << statistics;
	}
}

// A camera that freezes right after it started (the demo names the fixture processes in its
// log as it starts them): the probe's requests wait on it until the demo's deadline, when the
// demo ends its fixtures; the run still ends within its 30 seconds, names the camera under
// "Problems" and leaves nothing behind, the frozen camera included.
TEST(DemoDeadline, EndsInTimeWithAFrozenCameraAndNamesItUnderProblems) {
	DemoRun frozen;
	ASSERT_TRUE(make_demo_dir(frozen));
	const std::string log = frozen.dir + "/demo.log";
	pid_t pid = start_demo(frozen, {"--log", log});
	ASSERT_GE(pid, 0);
	pid_t camera = -1;
	const std::string marker = "simulated Axis camera runs as process ";
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	auto demo_running = [pid] {
		siginfo_t ended{};
		return waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
	};
	while (camera < 0 && std::chrono::steady_clock::now() < give_up && demo_running()) {
		const std::string text = slurp(log);
		size_t at = text.find(marker);
		if (at != std::string::npos && text.find('\n', at) != std::string::npos)
			camera = static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_GT(camera, 0) << "the demo named no camera process in its log\n" << slurp(log);
	if (camera > 0) {
		EXPECT_EQ(kill(camera, SIGSTOP), 0);
	}
	finish_demo(pid, frozen);

	ASSERT_FALSE(frozen.timed_out) << frozen.out << frozen.err;
	EXPECT_EQ(frozen.status, 0) << frozen.out << frozen.err;
	EXPECT_LT(frozen.seconds, 30.0) << frozen.out;
	EXPECT_TRUE(frozen.adopted.empty()) << frozen.adopted.size() << " process(es) outlived the demo";
	const std::string problems = summary_section(frozen.out, "Problems");
	EXPECT_NE(problems.find("    camera probe: "), std::string::npos) << frozen.out;
	EXPECT_NE(problems.find("simulated camera"), std::string::npos) << frozen.out;
	EXPECT_EQ(summary_section(frozen.out, "Not available").find("camera"), std::string::npos) << frozen.out;
	remove_demo_dir(frozen);
}

TEST(DemoUsage, TakesNoArguments) {
	DemoRun usage;
	ASSERT_TRUE(make_demo_dir(usage));
	std::string command = "QUEX_DEMO_DIR='" + usage.dir + "' '" QUEX_HOST_PROGRAM "' demo extra 2>/dev/null";
	int status = std::system(command.c_str());
	EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
	remove_demo_dir(usage);
}

}  // namespace
