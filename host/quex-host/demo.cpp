// quex-host demo: the whole system at work on built-in defaults, in a directory of its own.
//
// The demo makes a work directory (under QUEX_DEMO_DIR, else TMPDIR, else /tmp) holding the
// variable-data directory, the engines' temporary directory, the JSON lines (demo.jsonl, unless
// --out names a file) and the log (demo.log, unless --log names one). In the variable-data
// directory it writes what the discovery side and the installation would: the discovery marker,
// "vae.stat" listing a library engine ("motion") and an engine process ("plates"), the saved
// engine configurations, the launcher of the engine process and the face-tree directory. It
// starts two fixture programs as child processes, a watchlist REST API and a simulated Axis
// camera, points the host's REST API names at the first and loads the modules. Then:
//   1. it waits until the Watchlists Replicator has filled the store from the REST API;
//   2. it runs a channel of generated frames through both engines ("channel" command);
//   3. it probes the camera and runs a device against it until a few camera events came;
//   4. it unloads the modules, ends every process it started (and any engine process left
//      behind) and prints the summary that demo_summary.cpp reads back from the JSON lines.
// A piece that is not built or not registered is skipped and named in the summary under "Not
// available"; one that ran but misbehaved is named under "Problems". Only a demo that cannot set
// itself up fails (status 1).
//
// Every wait of steps 1 to 3 ends by one deadline. When it comes, the deadline watch ends the
// fixture programs, which ends every request still waiting on them (the camera probe's own
// bounds are 30 s per request); the steps not yet begun are skipped and named.
//
// Threads: cmd_demo runs on the main thread; the deadline watch on a thread of its own. The audit
// and statistics listeners run on the module threads that publish; they only write JSON lines
// and count camera events.
#include "commands.h"
#include "demo.h"

#include "quex/audit.h"
#include "quex/config.h"
#include "quex/device.h"
#include "quex/dirs.h"
#include "quex/frameprocessor.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/stats.h"

#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quexhost {
namespace {

using demo::ChildProcess;
using demo::DeadlineWatch;
using demo::Report;

constexpr char kChannelId[] = "d1";       // the demo camera channel's object id (hexadecimal)
constexpr char kDeviceId[] = "c1";        // the demo camera's device id
constexpr char kConfigChanged[] = "demo-1";  // change marker of the saved engine configurations
constexpr long kChannelFrames = 40;
constexpr int kChannelFps = 10;
// Bounds of the waits. Each also stops at the demo's deadline, which leaves the ending (modules
// unloaded, an engine process left behind ended, the summary) time enough to finish within 30
// seconds however the pieces behave (the channel itself takes 4 seconds).
constexpr int kServerStartMs = 5000;
constexpr int kReplicationWaitMs = 8000;
constexpr int kCameraEventWaitMs = 8000;
constexpr std::chrono::milliseconds kDeadline(20000);
// The ending's waits for processes to end on SIGTERM are shortened so that the whole run ends
// by this bound, but each process gets at least kLeastEndWaitMs before it is killed.
constexpr std::chrono::milliseconds kRunBound(29000);
constexpr int kLeastEndWaitMs = 200;
const auto demo_start = std::chrono::steady_clock::now();

// The smaller of `bound_ms` and what is left until the deadline.
int bounded(const DeadlineWatch &deadline, int bound_ms) {
	return static_cast<int>(std::min<long long>(bound_ms, deadline.left_ms()));
}

// How long the ending may wait for one process to end on SIGTERM.
int ending_wait_ms() {
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(demo_start + kRunBound -
	                                                                        std::chrono::steady_clock::now());
	return static_cast<int>(std::clamp<long long>(left.count(), kLeastEndWaitMs, ChildProcess::kEndWaitMs));
}

// A wait's length as the summary gives it: "8 s", "2.5 s".
std::string seconds_text(int ms) {
	char text[32];
	if (ms % 1000 == 0)
		snprintf(text, sizeof text, "%d s", ms / 1000);
	else
		snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
	return text;
}
// The camera sends five port events per connection; the first of each port is its initial
// state, which the sensor absorbs, so three become audit entries.
constexpr unsigned kCameraEventsExpected = 3;
// The watchlist store's file in "<var>/db" and the record a successful replication cycle writes last.
constexpr char kStoreFile[] = "watchlist.bdb";
constexpr char kUpdatedAtKey[] = "__updated_at__";

// A library engine or an engine process of the demo channel.
struct Engine {
	std::string name;
	bool library;
	std::string configuration;   // configuration name in VAE_ENGINES and in its saved file
	std::string engine_specific; // JSON object text of the saved configuration
};

std::string exe_dir() {
	char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n <= 0)
		return ".";
	path[n] = 0;
	std::string p(path);
	size_t slash = p.rfind('/');
	return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool is_regular(const std::string &path) {
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < text.size()) {
		ssize_t put = write(fd, text.data() + done, text.size() - done);
		if (put <= 0) {
			close(fd);
			return false;
		}
		done += static_cast<size_t>(put);
	}
	return close(fd) == 0;
}

bool copy_file(const std::string &from, const std::string &to) {
	std::ifstream in(from, std::ios::binary);
	if (!in)
		return false;
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return write_file(to, text, 0644);
}

bool make_dir(const std::string &path) { return quex_mkdir(path.c_str(), 0755) == 0; }

// ---- listeners: audit entries and statistics become JSON lines ----

std::mutex camera_mutex;
std::condition_variable camera_cv;
unsigned camera_events = 0;

// The demo's own listeners while it runs: the lines of observers.cpp, plus the count of camera
// events that the device step waits for.
void audit_to_line(const quex_json *record, void *) {
	quex_json *line = quex_json_object_create();
	quex_json_object_set(line, "kind", quex_json_string_create("audit"));
	quex_json_object_update(line, const_cast<quex_json *>(record));
	quex_json *entry_kind = quex_json_object_get(record, "kind");
	if (entry_kind)
		quex_json_object_set(line, "entry_kind", quex_json_ref(entry_kind));
	quex_json_object_set(line, "kind", quex_json_string_create("audit"));
	bool camera = entry_kind && quex_json_is_integer(entry_kind) && quex_json_integer_get(entry_kind) == 3;
	emit_json_line(line);
	if (camera) {
		std::lock_guard<std::mutex> lock(camera_mutex);
		++camera_events;
		camera_cv.notify_all();
	}
}

void stats_to_line(const quex_json *publication, void *) {
	quex_json *line = quex_json_object_create();
	quex_json_object_update(line, const_cast<quex_json *>(publication));
	quex_json_object_set(line, "kind", quex_json_string_create("stats"));
	emit_json_line(line);
}

// ---- the steps ----

std::string engines_variable(const std::vector<Engine> &engines) {
	std::string text = "{";
	for (const auto &e : engines) {
		if (text.size() > 1)
			text += ",";
		text += "\"" + e.name + "\":{\"active\":true,\"minFps\":1,\"maxFps\":" + std::to_string(kChannelFps) +
		        ",\"configuration\":\"" + e.configuration + "\"}";
	}
	return text + "}";
}

std::string saved_configuration(const Engine &e) {
	return "{\"plugin\":\"VAE\",\"kind\":\"config\",\"version\":0,\"conf-version\":\"" + std::string(kConfigChanged) +
	       "\",\"conf-name\":\"" + e.configuration + "\",\"engine-specific\":" + e.engine_specific + "}\n";
}

// True when the watchlist store under `db_dir` holds `key`. The store is opened the way analyzers
// open it: joining the replicator's environment, the file read-only; every call opens and closes
// its own handles, so that the replicator's wipes and reopenings never meet a stale one.
// Called only once the store file exists (see wait_for_first_replication).
bool store_has_key(const std::string &db_dir, const char *key) {
	DB_ENV *env = nullptr;
	DB *db = nullptr;
	bool found = false;
	if (db_env_create(&env, 0) == 0 && env->open(env, db_dir.c_str(), 0, 0) == 0 && db_create(&db, env, 0) == 0 &&
	    db->open(db, nullptr, kStoreFile, nullptr, DB_UNKNOWN, DB_RDONLY, 0) == 0) {
		DBT k, v;
		memset(&k, 0, sizeof k);
		memset(&v, 0, sizeof v);
		k.data = const_cast<char *>(key);
		k.size = static_cast<u_int32_t>(strlen(key) + 1);
		v.flags = DB_DBT_MALLOC;
		found = db->get(db, nullptr, &k, &v, 0) == 0;
		free(v.data);
	}
	if (db)
		db->close(db, 0);
	if (env)
		env->close(env, 0);
	return found;
}

// Waits until the Watchlists Replicator has ended a first cycle that succeeded: such a cycle
// ends by writing the store's time stamp of the updates it took (kUpdatedAtKey). The store is
// joined only once its file exists: the replicator makes the file after the environment's
// regions, and Berkeley DB makes it under a temporary name that it renames when the file is
// whole, so the environment is complete by then. Joining it earlier can meet a region file that
// the replicator has made but not yet sized, which fails with a Berkeley DB error on the log.
bool wait_for_first_replication(const DeadlineWatch &watch, const std::string &db_dir) {
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded(watch, kReplicationWaitMs));
	const std::string store_file = db_dir + "/" + kStoreFile;
	while (std::chrono::steady_clock::now() < deadline) {
		if (is_regular(store_file) && store_has_key(db_dir, kUpdatedAtKey))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

void run_probe(quex_device_interface *iface, const ChildProcess &camera, Report &report) {
	const std::string host_port = camera.url().substr(camera.url().find("//") + 2);
	const std::string host = host_port.substr(0, host_port.find(':'));
	const std::string port = host_port.substr(host_port.find(':') + 1);
	quex_category *attrs = quex_category_new("probe", "", -1);
	quex_variable_append(attrs, _quex_variable_new("host", host.c_str(), ""));
	quex_variable_append(attrs, _quex_variable_new("port", port.c_str(), ""));
	char *error = nullptr;
	quex_discovery_item *item = iface->probe(attrs, &error);
	quex_category_destroy(attrs);

	emit_json_line(discovery_line(item, error));
	if (item)
		__ao2_ref(item, -1, "demo probe result", __FILE__, __LINE__, __func__);
	if (error)
		report.problems.push_back(std::string("camera probe: ") + error);
	else
		report.ran.push_back("camera probed at " + camera.url());
	__quex_free(error, __FILE__, __LINE__, __func__);
}

void run_device(const DeadlineWatch &deadline, const ChildProcess &camera, Report &report) {
	const std::string host_port = camera.url().substr(camera.url().find("//") + 2);
	const std::string host = host_port.substr(0, host_port.find(':'));
	const std::string port = host_port.substr(host_port.find(':') + 1);
	quex_category *attrs = quex_category_new("device", "", -1);
	quex_variable_append(attrs, _quex_variable_new("DEVIP", host.c_str(), ""));
	quex_variable_append(attrs, _quex_variable_new("HTTP_PORT", port.c_str(), ""));
	quex_variable_append(attrs, _quex_variable_new("USEREVENTS", "[\"IO.0\",\"IO.1\"]", ""));
	// A camera that records on events: its audit entries ask for a snapshot of it.
	quex_variable_append(attrs, _quex_variable_new("DEVICETYPE", "CAMERA", ""));
	quex_variable_append(attrs, _quex_variable_new("RECORDING_POLICY", "onevents", ""));
	quex_set_realm(kDeviceId, "demo-site");
	{
		std::lock_guard<std::mutex> lock(camera_mutex);
		camera_events = 0;
	}
	char *error = nullptr;
	quex_device_runner *device = quex_device_runner_start("Axis", attrs, kDeviceId, &error);
	if (!device) {
		report.problems.push_back(std::string("camera device did not start: ") + (error ? error : "no reason given"));
		__quex_free(error, __FILE__, __LINE__, __func__);
		quex_category_destroy(attrs);
		return;
	}
	unsigned seen;
	const int wait_ms = bounded(deadline, kCameraEventWaitMs);
	{
		std::unique_lock<std::mutex> lock(camera_mutex);
		camera_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
		                   [] { return camera_events >= kCameraEventsExpected; });
		seen = camera_events;
	}
	quex_device_runner_stop(device);
	quex_category_destroy(attrs);
	report.ran.push_back("camera device " + std::string(kDeviceId) + " ran against " + camera.url() + ": " +
	                     std::to_string(seen) + " camera event(s)");
	if (seen < kCameraEventsExpected)
		report.problems.push_back("camera events: " + std::to_string(seen) + " of " +
		                          std::to_string(kCameraEventsExpected) + " came within " + seconds_text(wait_ms) +
		                          (wait_ms < kCameraEventWaitMs ? ", when the deadline was over" : ""));
}

// Reads the process id that the sample engine process records about itself.
pid_t recorded_engine_pid(const std::string &tmp_dir, const std::string &engine) {
	std::ifstream in(tmp_dir + "/" + kChannelId + "." + engine + ".record/pid");
	long pid = 0;
	in >> pid;
	return in ? static_cast<pid_t>(pid) : -1;
}

void set_default_env(const char *name, const char *value) { setenv(name, value, 0); }

}  // namespace

// What one demo run keeps from one step to the next.
struct DemoRun {
	Report report;
	std::string var_dir, tmp_dir, opt_dir, schema_dir, conf_dir;
	FILE *json_file = nullptr;  // demo.jsonl, when --out names no file
	FILE *log_file = nullptr;   // the log, which the children's standard error joins
	int child_stderr = -1;
	int saved_stderr = -1;      // quex-host's own standard error while the modules are loaded
	std::vector<Engine> engines;
	std::string launcher, scenario;  // of the engine process
	ChildProcess rest, camera;
	bool have_rest = false, have_camera = false;
	DeadlineWatch deadline{demo_start, kDeadline};

	// Names the step that begins now to the deadline watch; false (with the step named under
	// "Problems") when the deadline is already over and the step is skipped.
	bool begin(const std::string &step, const std::string &name_in_summary) {
		if (deadline.over()) {
			report.problems.push_back(name_in_summary + ": not run, the deadline was over");
			return false;
		}
		deadline.step(step);
		return true;
	}
};

std::string errno_text() { return strerror(errno); }

// The work directory and the directories of the variable data, the engines' temporary files,
// their programs and their schemas. False, with `why` set, when one cannot be made.
bool make_work_dirs(DemoRun &run, std::string &why) {
	const char *base_env = getenv("QUEX_DEMO_DIR");
	if (!base_env || !*base_env)
		base_env = getenv("TMPDIR");
	std::string base = base_env && *base_env ? base_env : "/tmp";
	std::string pattern = base + "/quex-demo-XXXXXX";
	std::vector<char> pattern_buf(pattern.begin(), pattern.end());
	pattern_buf.push_back(0);
	if (!mkdtemp(pattern_buf.data())) {
		why = "cannot make the demo's directory under " + base + ": " + errno_text();
		return false;
	}
	run.report.work_dir = pattern_buf.data();
	run.report.channel_id = kChannelId;
	run.var_dir = run.report.work_dir + "/var";
	run.tmp_dir = run.report.work_dir + "/tmp";
	run.opt_dir = run.report.work_dir + "/opt";
	run.schema_dir = run.report.work_dir + "/schemas";
	run.conf_dir = run.var_dir + "/conf/" + kChannelId;
	// Engine sockets live in the temporary directory; a socket address holds 107 characters.
	const std::string longest_socket = std::string("/") + kChannelId + ".plates.sock";
	if (run.tmp_dir.size() + longest_socket.size() >= sizeof(sockaddr_un::sun_path)) {
		char short_tmp[] = "/tmp/quex-demo-tmp-XXXXXX";
		if (!mkdtemp(short_tmp)) {
			why = "cannot make a temporary directory for the engine sockets: " + errno_text();
			return false;
		}
		run.tmp_dir = short_tmp;
	}
	for (const std::string &dir : {run.var_dir + "/vae", run.var_dir + "/log", run.conf_dir, run.var_dir + "/db/faces",
	                               run.tmp_dir, run.opt_dir, run.schema_dir})
		if (!make_dir(dir)) {
			why = "cannot make " + dir + ": " + errno_text();
			return false;
		}
	return true;
}

// Where the JSON lines and the log go. The fixture programs and the engine processes write to
// standard error; their lines join the log, which main has opened when --log was given.
bool open_outputs(DemoRun &run, std::string &why) {
	if (out_path_option().empty()) {
		run.report.json_path = run.report.work_dir + "/demo.jsonl";
		run.json_file = fopen(run.report.json_path.c_str(), "w");
		if (!run.json_file) {
			why = "cannot write " + run.report.json_path + ": " + errno_text();
			return false;
		}
		redirect_json_lines(run.json_file);
	} else {
		run.report.json_path = out_path_option();
	}
	// With --log, the host's log and standard error (which the children inherit) already go there.
	run.report.log_path = log_path_option().empty() ? run.report.work_dir + "/demo.log" : log_path_option();
	if (log_path_option().empty())
		run.log_file = fopen(run.report.log_path.c_str(), "a");
	if (run.log_file) {
		quex_log_set_output(run.log_file);
		setvbuf(run.log_file, nullptr, _IOLBF, 0);
	}
	run.child_stderr = run.log_file ? fileno(run.log_file) : -1;
	return true;
}

// The engines that are built: the motion library and the plates engine process. One that is
// missing is named in the summary and the demo goes on without it.
void choose_engines(DemoRun &run, const std::string &fixtures) {
	const std::string module_dir = quex_config_QUEX_MODULE_DIR ? quex_config_QUEX_MODULE_DIR : "";
	const std::string motion_lib = module_dir + "/../vae/libvae-motion.so";
	if (is_regular(motion_lib))
		run.engines.push_back({"motion", true, "demo-motion", "{\"threshold\":24,\"min_area\":0.002}"});
	else
		run.report.unavailable.push_back("library engine \"motion\": " + motion_lib + " is not built");
	run.launcher = fixtures + "/engine_process/start-vae-engine";
	run.scenario = fixtures + "/demo_servers/plates.scenario";
	if (is_regular(run.launcher) && is_regular(run.scenario))
		run.engines.push_back({"plates", false, "demo-plates", "{\"use_watchlists\":true,\"country\":\"GB\"}"});
	else
		run.report.unavailable.push_back("engine process \"plates\": " + run.launcher + " or " + run.scenario +
		                                 " is not built");
}

// The variable-data directory as discovery and the installation leave it: the discovery marker,
// the engine list, each engine's saved configuration and the engine process's launcher.
bool prepare_var_dir(DemoRun &run) {
	std::string list = "[";
	for (const auto &e : run.engines)
		list += std::string(list.size() > 1 ? "," : "") + "{\"name\":\"" + e.name + "\"}";
	list += "]";
	bool prepared = write_file(run.var_dir + "/vae/.discovered", "", 0644) &&
	                write_file(run.var_dir + "/log/vae.stat", "[general]\nSTAT_VAE_LIST = " + list + "\n", 0644);
	for (const auto &e : run.engines) {
		run.report.engines.push_back(e.name);
		// Saved configurations may hold credentials: the owner's alone.
		prepared = prepared && write_file(run.conf_dir + "/conf." + e.name, saved_configuration(e), 0600);
		if (!e.library) {
			prepared = prepared &&
			           symlink(run.launcher.c_str(), (run.var_dir + "/vae/start-" + e.name + "-engine").c_str()) == 0 &&
			           copy_file(run.scenario, run.tmp_dir + "/" + kChannelId + "." + e.name + ".scenario");
		}
	}
	return prepared;
}

// Starts one fixture program and names it in the log with its process id. One that is not
// built is not available; one that is but did not come up is a problem.
bool start_fixture(DemoRun &run, ChildProcess &child, const std::string &path, const char *name) {
	if (access(path.c_str(), X_OK) != 0) {
		run.report.unavailable.push_back(std::string(name) + ": " + path + " is not built");
		return false;
	}
	std::string why;
	if (child.start(path, run.child_stderr, bounded(run.deadline, kServerStartMs), why)) {
		quex_log(QUEX_LOG_NOTICE, "demo.cpp", __LINE__, __func__, "the %s runs as process %ld at %s\n", name,
		         static_cast<long>(child.pid()), child.url().c_str());
		return true;
	}
	run.report.problems.push_back(std::string(name) + ": " + why);
	return false;
}

// The fixture programs, started before any module thread exists, so that forking them copies
// no thread's state; the deadline watch then ends those that came up when the deadline comes.
void start_fixtures(DemoRun &run, const std::string &fixtures) {
	run.have_rest = start_fixture(run, run.rest, fixtures + "/demo_servers/demo_rest_server", "watchlist REST API");
	if (run.have_rest)
		run.report.ran.push_back("watchlist REST API started at " + run.rest.url());
	run.have_camera = start_fixture(run, run.camera, fixtures + "/demo_servers/demo_camera", "simulated Axis camera");
	if (run.have_camera)
		run.report.ran.push_back("simulated Axis camera started at " + run.camera.url());
	std::vector<DeadlineWatch::Watched> started;
	if (run.have_rest)
		started.push_back({"the watchlist REST API", &run.rest});
	if (run.have_camera)
		started.push_back({"the simulated camera", &run.camera});
	run.deadline.arm(std::move(started));
}

// Settings of the modules, which they read once when they first need them: set before loading.
void set_module_settings(const DemoRun &run) {
	setenv("TORVANE_TMP_DIR", run.tmp_dir.c_str(), 1);
	setenv("TORVANE_OPT_DIR", run.opt_dir.c_str(), 1);
	setenv("TORVANE_SCHEMA_DIR", run.schema_dir.c_str(), 1);
	if (run.have_rest) {
		setenv("QUEX_API_API_WATCHLIST", run.rest.url().c_str(), 1);
		setenv("QUEX_API_API_VAE", run.rest.url().c_str(), 1);
	}
	// The first replication and the discovery look come at once instead of after seconds.
	set_default_env("TORVANE_REPLICATOR_TICK_MS", "100");
	set_default_env("TORVANE_REPLICATOR_FIRST_TICKS", "1");
	set_default_env("TORVANE_DISCOVERY_POLL_MS", "100");
	// Statistics periods short enough that the 4-second channel ends two of them: the summary
	// then shows each engine's rate, latency and counts.
	set_default_env("TORVANE_STATS_PERIOD_S", "2");
}

// Loads the modules with standard error (which engine processes inherit) pointed at the log,
// and listens to their audit entries and statistics.
void load_modules(DemoRun &run) {
	fflush(stderr);
	run.saved_stderr = run.child_stderr >= 0 ? dup(STDERR_FILENO) : -1;
	if (run.saved_stderr >= 0)
		dup2(run.child_stderr, STDERR_FILENO);
	quex_config_set_dirs(run.var_dir.c_str(), nullptr);
	demo_load_modules();
	std::string modules;
	for (const auto &name : loaded_modules())
		modules += (modules.empty() ? "" : ", ") + name;
	run.report.ran.push_back("modules loaded: " + (modules.empty() ? std::string("none") : modules));
	quex_auditlog_set_listener(audit_to_line, nullptr);
	quex_stats_set_listener(stats_to_line, nullptr);
}

// torvane: the store first, so that the plate engine's reads find their watchlists, then the
// channel through both engines.
void run_torvane(DemoRun &run) {
	Report &report = run.report;
	quex_frameprocessor_interface *analytics = quex_frameprocessor_interface_find("Analytics");
	if (!module_loaded("torvane")) {
		report.unavailable.push_back("torvane: the module did not load (see the log)");
		return;
	}
	if (!analytics) {
		report.unavailable.push_back("torvane: no \"Analytics\" frame processor registered");
		return;
	}
	if (run.have_rest && run.begin("the wait for the first replication", "watchlist store")) {
		if (!wait_for_first_replication(run.deadline, run.var_dir + "/db"))
			report.problems.push_back("watchlist store: no replication cycle succeeded in time (see the log)");
		else
			report.ran.push_back("watchlist store replicated from " + run.rest.url());
	}
	if (run.engines.empty())
		report.unavailable.push_back("channel: no engine is built");
	if (!run.begin("the channel", "channel " + std::string(kChannelId)))
		return;
	Args channel_args = {"--id",  kChannelId, "--frames", std::to_string(kChannelFrames), "--fps",
	                     std::to_string(kChannelFps), "--var", "VAE_ENGINES=" + engines_variable(run.engines), "--var",
	                     std::string("VAE_CONFIG_CHANGED=") + kConfigChanged};
	int status = cmd_channel(channel_args);
	std::string names;
	for (const auto &e : run.engines)
		names += (names.empty() ? "" : ", ") + e.name + (e.library ? " (library)" : " (engine process)");
	report.ran.push_back("channel " + std::string(kChannelId) + ": " + std::to_string(kChannelFrames) + " frames at " +
	                     std::to_string(kChannelFps) + " fps through " +
	                     (names.empty() ? std::string("no engine") : names));
	if (status != kExitOk)
		report.problems.push_back("channel command ended with status " + std::to_string(status));
}

// pelmora: probe the camera, then run a device on it.
void run_pelmora(DemoRun &run) {
	quex_device_interface *axis = quex_device_interface_find("Axis");
	if (!module_loaded("pelmora"))
		run.report.unavailable.push_back("pelmora: the module did not load (see the log)");
	else if (!axis)
		run.report.unavailable.push_back("pelmora: no \"Axis\" device interface registered");
	else if (run.have_camera) {
		if (run.begin("the camera probe", "camera probe"))
			run_probe(axis, run.camera, run.report);
		if (run.begin("the camera device", "camera device " + std::string(kDeviceId)))
			run_device(run.deadline, run.camera, run.report);
	}
}

// The end: the deadline watch first (the processes are reaped here only once it has let go of
// them), the modules (they talk to the fixtures), then every process, then the outputs.
void end_run(DemoRun &run) {
	const std::string deadline_report = run.deadline.disarm();
	if (!deadline_report.empty())
		run.report.problems.insert(run.report.problems.begin(), deadline_report);
	demo_unload_modules();
	observe_modules(false);
	if (run.saved_stderr >= 0) {
		fflush(stderr);
		dup2(run.saved_stderr, STDERR_FILENO);
		close(run.saved_stderr);
	}
	for (const auto &e : run.engines) {
		if (e.library)
			continue;
		if (demo::end_leftover_process(recorded_engine_pid(run.tmp_dir, e.name), ending_wait_ms()))
			run.report.problems.push_back("engine process \"" + e.name +
			                              "\" outlived its analyzer; the demo ended it");
	}
	if (!run.rest.stop(ending_wait_ms()))
		run.report.problems.push_back("the watchlist REST API did not end on SIGTERM; the demo killed it");
	if (!run.camera.stop(ending_wait_ms()))
		run.report.problems.push_back("the simulated camera did not end on SIGTERM; the demo killed it");

	redirect_json_lines(nullptr);
	if (run.json_file)
		fclose(run.json_file);
	if (run.log_file) {
		quex_log_set_output(nullptr);
		fclose(run.log_file);
	}
}

int cmd_demo(const Args &args) {
	if (!args.empty())
		return usage_error("demo takes no arguments");

	DemoRun run;
	std::string why;
	if (!make_work_dirs(run, why) || !open_outputs(run, why))
		return failure("%s", why.c_str());
	const std::string fixtures = exe_dir() + "/tests/fixtures";
	choose_engines(run, fixtures);
	if (!prepare_var_dir(run)) {
		const std::string reason = errno_text();
		redirect_json_lines(nullptr);
		if (run.json_file)
			fclose(run.json_file);
		return failure("cannot prepare the variable-data directory %s: %s", run.var_dir.c_str(), reason.c_str());
	}
	start_fixtures(run, fixtures);
	set_module_settings(run);
	load_modules(run);
	run_torvane(run);
	run_pelmora(run);
	end_run(run);

	run.report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - demo_start).count();
	fflush(stdout);
	demo::print_summary(run.report, stdout);
	return kExitOk;
}

}  // namespace quexhost
