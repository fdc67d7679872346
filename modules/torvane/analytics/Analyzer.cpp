// Analyzer: construction and configuration, state and status, frame pacing,
// latency and frame-rate statistics, the watchlist store handles, destruction.
#include "Analyzer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/frame.h>
}

#include "AnalyzerClock.h"
#include "AnalyzerContainer.h"
#include "AnalyzerLog.h"
#include "TorvaneSettings.h"
#include "quex/audit.h"
#include "quex/dirs.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/rest.h"

extern char** environ;

namespace ostravine {

const char* const k_msg_fmt = "%s%s(%d%%)";
// kBDB_FILENAME is defined with the watchlist store, which writes the file.
const char* const k_failed_to_open_db =
    "Failed to open DB. Check quex logs and/or contact your system administrator.";
const char* const k_abnormal_closure =
    "The analyzer has finished abnormally or freezed. Check quex logs and/or contact your system "
    "administrator.";
const char* const k_missing_config =
    "Missing or malformed engine-specific configuration. Check quex logs and/or contact your "
    "system administrator.";

// Both built once, when torvane is loaded, from the variable-data directory of that moment.
std::string k_quex_conf_dir = std::string(quex_config_QUEX_VAR_DIR ? quex_config_QUEX_VAR_DIR : "") + "/conf";

namespace {

const std::string k_db_env_dir = std::string(quex_config_QUEX_VAR_DIR ? quex_config_QUEX_VAR_DIR : "") + "/db";

const char* const k_malformed_status = "Malformed status format";
const char* const k_suicide = "Analyzer committed suicide";
const char* const k_status_change = "status change";

// Observer of statistics requests (test seam), see torvane_test_on_stats_request.
std::atomic<void (*)(const void*, const void*)> statsRequestObserver{nullptr};

// Asks the channel's container for a statistics publication. Without a
// container (a null parent, or a parent of another kind) nothing is asked.
void requestStatsUpdate(Analyzer* analyzer) {
    if (auto observer = statsRequestObserver.load(std::memory_order_acquire))
        observer(analyzer, analyzer->parent());
    if (auto* container = dynamic_cast<AnalyzerContainer*>(analyzer->parent()))
        container->forceSynchStats(2);
}

// Engine names end up in file names, a program path and a REST path.
bool isSafeEngineName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
}

bool isHexObjectId(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
}

// RFC 3986 percent-encoding of one path segment: unreserved characters stay.
std::string encodePathSegment(const std::string& segment) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

// The JSON text `value` holds, or null when it is not a text.
const char* jsonText(const quex_json* value) {
    return value && quex_json_typeof(value) == QUEX_JSON_STRING ? quex_json_string_get(value) : nullptr;
}

// Whether `value` is a JSON text equal, byte for byte, to `expected`.
bool jsonTextEquals(const quex_json* value, const std::string& expected) {
    if (!value || quex_json_typeof(value) != QUEX_JSON_STRING)
        return false;
    return std::string_view(quex_json_string_get(value), quex_json_string_length(value)) == expected;
}

// Makes sure `path` exists as a file of mode 0600 before a host writer fills
// it: the files under the configuration directory can hold credentials.
void preparePrivateFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

// After the write: the host writer may have replaced the file.
void keepPrivate(const std::string& path) {
    chmod(path.c_str(), 0600);
}

// Accepted engine configuration reply: "code" the integer 200, "error" an
// empty text, "config"."name" the configuration asked for and
// "config"."configuration" an object.
bool isAcceptedReply(const quex_json* reply, const std::string& configuration) {
    const quex_json* code = quex_json_object_get(reply, "code");
    if (!code || quex_json_typeof(code) != QUEX_JSON_INTEGER || quex_json_integer_get(code) != 200)
        return false;
    const quex_json* error = quex_json_object_get(reply, "error");
    if (!error || quex_json_typeof(error) != QUEX_JSON_STRING || quex_json_string_length(error) != 0)
        return false;
    const quex_json* config = quex_json_object_get(reply, "config");
    if (!jsonTextEquals(quex_json_object_get(config, "name"), configuration))
        return false;
    const quex_json* body = quex_json_object_get(config, "configuration");
    return body && quex_json_typeof(body) == QUEX_JSON_OBJECT;
}

uint64_t toMicros(const Time_Val& t) {
    return static_cast<uint64_t>(t.seconds()) * 1000000u + static_cast<uint64_t>(t.useconds());
}

// Longest discovery answer taken; a program that writes more is ended.
constexpr size_t k_discovery_output_max = 1 << 20;

// How one run of a discovery program went.
struct DiscoveryOutput {
    bool started = false;
    bool readToEnd = false;  // the output was read up to its end of file
    bool tooLong = false;    // the program wrote more than k_discovery_output_max
    bool ended = false;      // the program ended (or was reaped elsewhere) before the deadline
    bool killed = false;     // we sent it SIGKILL
    std::string text;
};

// Whether the kernel reaps our children itself (SIGCHLD ignored or
// SA_NOCLDWAIT, as some hosts set it): a child's id may then be freed and
// reused at any moment, so it is never used to send a signal.
bool childrenReapThemselves() {
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) != 0)
        return true;
    return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// Milliseconds from now to `deadline`, as poll takes them: 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX)));
}

// A started discovery program: waiting for it and ending it. With a pidfd
// the program is waited for and signalled through it; without one (older
// kernels, seccomp profiles that refuse pidfd_open) its exit is polled for and
// its id is signalled only while our own wait says it is still ours.
// ECHILD from a wait means the program is gone: reaped by the kernel or by
// another thread of the host. Used by runProgram's thread alone.
class DiscoveryChild {
public:
    DiscoveryChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~DiscoveryChild() {
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    DiscoveryChild(const DiscoveryChild&) = delete;
    DiscoveryChild& operator=(const DiscoveryChild&) = delete;

    // Waits until the program ends or the deadline passes; true when it ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        if (gone_)
            return true;
        if (pidfd_ >= 0) {
            for (;;) {
                pollfd p{pidfd_, POLLIN, 0};
                int r = poll(&p, 1, millisecondsUntil(deadline));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return false;
                reap(0);  // it has exited: this wait returns at once
                return true;
            }
        }
        // No pidfd: look again and again, a little less often each time,
        // until the deadline; a program that is still exiting gets its time.
        int pauseMs = 1;
        while (!reap(WNOHANG)) {
            int left = millisecondsUntil(deadline);
            if (left == 0)
                return false;
            usleep(static_cast<useconds_t>(std::min(pauseMs, left)) * 1000);
            pauseMs = std::min(pauseMs * 2, 50);
        }
        return true;
    }

    // Ends the program with SIGKILL and reaps it; true when a signal went.
    // Without a pidfd, a program the kernel may already have reaped is left
    // alone: its id could belong to another process by now.
    bool kill() {
        if (gone_)
            return false;
        if (pidfd_ >= 0) {
            if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
                return false;
        } else {
            if (childrenReapThemselves() || reap(WNOHANG))
                return false;
            // Still ours and not yet waited for: its id cannot have been reused.
            ::kill(pid_, SIGKILL);
        }
        reap(0);
        return true;
    }

private:
    // One wait; true once the program is gone (reaped here or elsewhere).
    bool reap(int flags) {
        int status;
        pid_t r;
        do {
            r = waitpid(pid_, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid_ || (r < 0 && errno == ECHILD))
            gone_ = true;
        return gone_;
    }

    pid_t pid_;
    int pidfd_;
    bool gone_ = false;
};

// Runs `program` without arguments and a shell, its standard input from
// /dev/null, its standard output into a pipe, no other descriptor of ours,
// an empty signal mask and the default SIGPIPE. Its output is read until its
// end, the deadline of `timeoutSeconds` or more than k_discovery_output_max
// bytes; a program still running at the deadline, or one that writes too
// much, is killed.
DiscoveryOutput runProgram(const std::string& program, double timeoutSeconds) {
    DiscoveryOutput out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return out;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char> path(program.begin(), program.end());
    path.push_back('\0');
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.data(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return out;
    }
    out.started = true;

    // Taken at once: until the program is waited for, its id stays ours
    // (unless the kernel reaps children itself), so the pidfd names it.
    DiscoveryChild child(pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(timeoutSeconds * 1e6));

    for (;;) {
        const int left = millisecondsUntil(deadline);
        if (left == 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.text.append(buffer, static_cast<size_t>(n));
            if (out.text.size() > k_discovery_output_max) {
                out.tooLong = true;
                break;
            }
        } else if (n == 0) {
            out.readToEnd = true;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    close(fds[0]);

    if (out.tooLong) {
        out.text.clear();
        out.killed = child.kill();
        out.ended = true;
        return out;
    }
    out.ended = child.waitUntil(deadline);
    if (!out.ended)
        out.killed = child.kill();
    return out;
}

} // namespace

boost::shared_ptr<std::string> last_error_message() {
    char buffer[128];
    std::memset(buffer, 0, sizeof buffer);
    const char* text = strerror_r(errno, buffer, sizeof buffer);
    return boost::shared_ptr<std::string>(new std::string(text ? text : ""));
}

Analyzer::Analyzer(CompositeModule* parent, quex_category* cfg, const std::string& objId,
                   const std::string& engineId, const std::string& name,
                   MediaFrame::STREAM_NUM streamnum, unsigned minFps, unsigned maxFps,
                   const std::string& plugin, unsigned version, const std::string& configuration,
                   const std::string& changed, const std::string& schemaVer,
                   const std::string& libraryPath)
    : CompositeModule(parent, name, libraryPath),
      msgFmt_(k_msg_fmt),
      cfg_(cfg),
      objId_(objId),
      engineId_(engineId),
      config_(nullptr),
      discovery_(nullptr),
      nextExpected(0, 0),
      pushTime_(0, 0),
      curLatency(0, 0),
      fullLatency(0, 0),
      latencyCount_(0),
      latencySumUs_(0),
      minFps_(minFps),
      maxFps_(maxFps),
      processingMode_(0),
      keyFramesOnly_(false),
      maxWidth_(640),
      pixelFormat_(0),
      yv12_(false),
      inputKind_(MediaFrame::MEDIA_VIDEO),
      initPending_(true),
      dbTried_(false),
      eventPolicyAlert_(0),
      streamNum_(streamnum),
      dbRecord_(nullptr),
      db_(nullptr),
      dbEnv_(nullptr),
      dbKey_(),
      dbData_(),
      tmpLog_(nullptr),
      schemaVer_(schemaVer),
      curFps(0),
      fpsWindowFrames_(0),
      statsLock_(false),
      onTime_(clockSeconds()),
      lastFpsTime_(0),
      periodStart_(0),
      lastCheck_(onTime_),
      stats_(),
      curStats_(),
      fpsHistory_() {
    maxQueueSize_ = 10;
    stats_.name = ANA_STRDUP(name.c_str());
    curStats_ = stats_;
    try {
        configure(plugin, version, configuration, changed);
    } catch (...) {
        releaseOwned();
        throw;
    }
}

void Analyzer::configure(const std::string& plugin, unsigned version,
                         const std::string& configuration, const std::string& changed) {
    const char* policy = quex_variable_find(cfg_, "EVENT_POLICY");
    eventPolicyAlert_ = (policy && std::strcmp(policy, "3") == 0) ? 1 : 0;

    if (!isSafeEngineName(name()) || !isHexObjectId(objId_)) {
        ANA_ERROR(tmpLog_, "Refused engine '%s' of object '%s': engine names are letters, digits, "
                           "'_', '.' and '-', object ids hexadecimal digits\n",
                  name().c_str(), objId_.c_str());
        setState(5, k_missing_config);
        return;
    }

    const std::string dir = k_quex_conf_dir + "/" + objId_;
    quex_mkdir(dir.c_str(), 0755);
    const std::string sectionPath = dir + "/conf";
    preparePrivateFile(sectionPath);
    quex_category_simple_text_file_save(sectionPath.c_str(), cfg_);
    keepPrivate(sectionPath);

    const std::string configPath = dir + "/conf." + name();
    if (!loadSavedConfig(configPath, configuration, changed))
        fetchConfig(configPath, plugin, version, configuration, changed);

    parseEngineSpecificConfig();
    runDiscovery();
}

bool Analyzer::loadSavedConfig(const std::string& path, const std::string& configuration,
                               const std::string& changed) {
    quex_json_error error;
    std::memset(&error, 0, sizeof error);
    config_ = quex_json_load_new_file(path.c_str(), 0, &error);
    if (!config_ || error.text[0] != '\0') {
        ANA_DEBUG(10, "Fail to parse json from '%s': %s (line: %d, column: %d, pos: %d)\n", path.c_str(),
                  error.text, error.line, error.column, error.position);
        quex_json_unref(config_);
        config_ = nullptr;
        return false;
    }
    const quex_json* savedName = quex_json_object_get(config_, "conf-name");
    const quex_json* savedVersion = quex_json_object_get(config_, "conf-version");
    const char* nameText = jsonText(savedName);
    const char* versionText = jsonText(savedVersion);
    ANA_DEBUG(10, "vae-%s: js_conf_name=%s (%s), js_conf_changed=%s (%s)\n", name().c_str(),
              nameText ? nameText : "null", configuration.c_str(), versionText ? versionText : "null",
              changed.c_str());
    if (jsonTextEquals(savedName, configuration) && jsonTextEquals(savedVersion, changed)) {
        ANA_NOTICE(tmpLog_, "vae-%s configuration '%s' is already up-to-date\n", name().c_str(), path.c_str());
        return true;
    }
    quex_json_unref(config_);
    config_ = nullptr;
    return false;
}

void Analyzer::fetchConfig(const std::string& path, const std::string& plugin, unsigned version,
                           const std::string& configuration, const std::string& changed) {
    const std::string request = "/api/vae/config/" + encodePathSegment(objId_) + "/" +
                                encodePathSegment(name()) + "/" + encodePathSegment(configuration);
    char* text = nullptr;
    int code = 0;
    int r = quex_api_call(nullptr, "api-vae", request.c_str(), "", &text, nullptr, &code, nullptr);
    // The reply holds the engine configuration, which may carry credentials:
    // only its size is logged.
    ANA_DEBUG(10, "Path: %s, resp: %zu bytes, code: %d, r=%d\n", request.c_str(), text ? std::strlen(text) : 0,
              code, r);
    if (r == 0 || !text) {
        ANA_FREE(text);
        return;
    }
    quex_json_error error;
    std::memset(&error, 0, sizeof error);
    quex_json* reply = quex_json_load_string(text, &error);
    ANA_FREE(text);
    if (!reply || error.text[0] != '\0') {
        ANA_WARNING(tmpLog_, "Fail to parse %s configuration '%s': %s (line: %d, column: %d, pos: %d)\n",
                    name().c_str(), configuration.c_str(), error.text, error.line, error.column,
                    error.position);
        quex_json_unref(reply);
        return;
    }
    if (isAcceptedReply(reply, configuration)) {
        quex_json* body = quex_json_object_get(quex_json_object_get(reply, "config"), "configuration");
        config_ = quex_json_pack("{s: s, s: s, s: i, s: s, s: s, s: o}", "plugin", plugin.c_str(), "kind",
                                 "config", "version", static_cast<int>(version), "conf-version",
                                 changed.c_str(), "conf-name", configuration.c_str(), "engine-specific",
                                 quex_json_ref(body));
        if (config_) {
            preparePrivateFile(path);
            quex_json_dump_new_file_format(config_, path.c_str(), 1);
            keepPrivate(path);
        }
    }
    quex_json_unref(reply);
}

void Analyzer::parseEngineSpecificConfig() {
    if (!config_) {
        setState(5, k_missing_config);
        return;
    }
    const quex_json* specific = quex_json_object_get(config_, "engine-specific");
    const quex_json* watchlists = quex_json_object_get(specific, "use_watchlists");
    if (!watchlists)
        watchlists = quex_json_object_get(quex_json_object_get(specific, name().c_str()), "use_watchlists");
    if (watchlists && quex_json_typeof(watchlists) != QUEX_JSON_NULL && !dbOpen())
        setState(5, k_failed_to_open_db);

    const char* engines = quex_variable_find(cfg_, "VAE_ENGINES");
    if (!engines) {
        setState(5, k_missing_config);
        return;
    }
    quex_json_error error;
    std::memset(&error, 0, sizeof error);
    quex_json* parsed = quex_json_load_string(engines, &error);
    if (!parsed || error.text[0] != '\0') {
        setState(5, k_missing_config);
        ANA_ERROR(tmpLog_, "Fail to parse VAE_ENGINES json value: %s (line: %d, column: %d, pos: %d)\n",
                  error.text, error.line, error.column, error.position);
    }
    quex_json_unref(parsed);
}

void Analyzer::runDiscovery() {
    const std::string program = settings::optDir() + "/" + name() + "/bin/discovery";
    DiscoveryOutput output = runProgram(program, settings::discoveryTimeoutSeconds());
    if (!output.started)
        return;
    if (output.tooLong) {
        ANA_WARNING(tmpLog_, "Discovery program '%s' wrote more than %zu bytes and was ended\n", program.c_str(),
                    k_discovery_output_max);
        return;
    }
    if (!output.ended)
        ANA_WARNING(tmpLog_, "Discovery program '%s' did not finish within %g seconds%s\n", program.c_str(),
                    settings::discoveryTimeoutSeconds(), output.killed ? " and was killed" : "");
    // An answer read to its end counts, however the program's end went.
    if (!output.readToEnd)
        return;

    quex_json_error error;
    std::memset(&error, 0, sizeof error);
    discovery_ = quex_json_load_buf(output.text.data(), output.text.size(), &error);
    if (!discovery_ || error.text[0] != '\0') {
        ANA_DEBUG(10, "Fail to parse '%s' discovery json: %s (line: %d, column: %d, pos: %d)\n", name().c_str(),
                  error.text, error.line, error.column, error.position);
        quex_json_unref(discovery_);
        discovery_ = nullptr;
        return;
    }
    applyRuntimeSettings();
}

void Analyzer::applyRuntimeSettings() {
    const quex_json* runtime = quex_json_object_get(discovery_, "runtime");

    const double asynchronous = json_to_double(quex_json_object_get(runtime, "processFramesAsynchronously"));
    const char* how = "synchronously";
    if (asynchronous == 1.0) {
        processingMode_ = 1;
        how = "asynchronously";
    } else if (asynchronous == 2.0) {
        processingMode_ = 2;
        how = "in conveyor mode (behindhand)";
    }
    ANA_NOTICE(tmpLog_, "Engine %s processes frames %s\n", name().c_str(), how);

    keyFramesOnly_ = json_to_double(quex_json_object_get(runtime, "processKeyFramesOnly")) != 0;
    if (keyFramesOnly_)
        ANA_NOTICE(tmpLog_, "Engine %s is key frames driven\n", name().c_str());

    if (!takePixelFormat(quex_json_object_get(discovery_, "format")))
        return;

    if (jsonTextEquals(quex_json_object_get(runtime, "attachMethod"), "shared-library")) {
        tmpLog_ = new TmpFileLogger(settings::tmpDir() + "/" + objId_ + "." + name() + ".log");
        ANA_FILE_ONLY(tmpLog_, ANA_LEVEL_NOTICE, "Analyzer ctr\n");
    }

    const quex_json* width = quex_json_object_get(runtime, "maxWidth");
    if (width && quex_json_typeof(width) == QUEX_JSON_INTEGER)
        maxWidth_ = static_cast<int>(quex_json_integer_get(width));
}

bool Analyzer::takePixelFormat(const quex_json* format, std::string* upper) {
    std::string scratch;
    std::string& word = upper ? *upper : scratch;
    word.clear();
    if (!format || quex_json_typeof(format) != QUEX_JSON_STRING)
        return true;
    word.assign(quex_json_string_get(format), quex_json_string_length(format));
    for (char& c : word)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "RGB24") {
        pixelFormat_ = AV_PIX_FMT_RGB24;
    } else if (word == "BGR24") {
        pixelFormat_ = AV_PIX_FMT_BGR24;
    } else if (word == "YV12") {
        yv12_ = true;
    } else if (word != "YUV420P") {
        pixelFormat_ = -1;
        ANA_ERROR(tmpLog_, "Unsupported pixel format '%s' passed to analyzer '%s'\n", word.c_str(),
                  name().c_str());
        return false;
    }
    return true;
}

bool Analyzer::resetConfig() {
    nextExpected = Time_Val(0, 0);
    {
        MutexGuard guard(queueCond_);
        pushTime_ = Time_Val(0, 0);
        curLatency = k_zero_interval;
        latencyCount_ = 0;
        latencySumUs_ = 0;
    }
    fullLatency = k_zero_interval;
    curFps = 0;
    fpsWindowFrames_ = 0;

    clearFrameQueue();
    fpsHistory_.clear();

    curStats_.restarts += 1;
    curStats_.uptime = 0;
    for (int i = 0; i < 3; ++i) {
        curStats_.fps_avg[i] = 0;
        curStats_.fps_min[i] = 0;
        curStats_.fps_max[i] = 0;
    }
    curStats_.avg_latency_us = 0;
    __atomic_store_n(&curStats_.metadata_bytes, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&curStats_.events, 0u, __ATOMIC_RELAXED);

    ANA_DEBUG(10, "Analyzer::resetConfig()\n");
    return true;
}

// ---- state and status ----

const char* Analyzer::stateToText(quex_device_state state) {
    switch (state) {
    case 0: return "STOPPED";
    case 1:
    case 2:
    case 3:
    case 4: return "ON";
    case 5: return "BROKEN";
    case 6: return "FREEZED";
    default: return "OFF";
    }
}

void Analyzer::setState(quex_device_state state, const std::string& reason) {
    MutexGuard guard(statsLock_);
    const char* oldReason = stats_.reason ? stats_.reason : "";
    const bool reasonChanged = reason != oldReason;
    if (state == stats_.state && !reasonChanged)
        return;
    if (state == 3)
        __atomic_store_n(&onTime_, clockSeconds(), __ATOMIC_RELAXED);

    const char* oldText = stateToText(stats_.state);
    const char* newText = stateToText(state);
    ANA_DEBUG(10, "Analyzer '%s' changed state %s==>%s (%d==>%d), reason: '%s' ==> '%s'\n", name().c_str(),
              oldText, newText, static_cast<int>(stats_.state), static_cast<int>(state), oldReason,
              reason.c_str());

    stats_.state = state;
    ANA_FREE(stats_.reason);
    stats_.reason = reason.empty() ? nullptr : ANA_STRDUP(reason.c_str());

    if (reasonChanged)
        requestStatsUpdate(this);
    if (std::strcmp(oldText, newText) == 0)
        return;
    requestStatsUpdate(this);

    quex_auditentry* entry = quex_auditentry_alloc2(objId_.c_str(), 6, 129, nullptr, nullptr);
    if (!entry)
        return;
    const std::string action = str(boost::format("{\"value\":\"%s\"}") % k_status_change);
    const std::string digest =
        str(boost::format("{\"attrs\":{\"action\":\"%s\",\"vaeName\":\"%s\",\"reason\":\"%s\","
                          "\"statusOld\":\"%s\",\"statusNew\":\"%s\"}}") %
            k_status_change % jsonEscape(name()) % jsonEscape(reason) % oldText % newText);
    quex_auditentry_add_classifier2(entry, "action", action.c_str());
    quex_auditentry_add_classifier2(entry, "digest", digest.c_str());
    if (analyzerDebugOn(16)) {
        char* text = quex_json_dump_string_format(quex_auditentry_get_js(entry), 0);
        ANA_DEBUG(16, "AUDIT_LOG_ENTRY: %s\n", text ? text : "");
        quex_json_free(text);
    }
    quex_auditlog_push(entry);
    __ao2_ref(entry, -1, "", __FILE_NAME__, __LINE__, __func__);
}

bool Analyzer::processStatus(const quex_json* status) {
    if (!status)
        return true;
    if (quex_json_typeof(status) != QUEX_JSON_OBJECT) {
        setState(5, k_malformed_status);
        ANA_ERROR(tmpLog_, "%s in '%s' answer (not an object)\n", k_malformed_status, name().c_str());
        return false;
    }
    const char* code = jsonText(quex_json_object_get(status, "code"));
    const char* msg = jsonText(quex_json_object_get(status, "msg"));
    std::string reason = k_malformed_status;
    if (!code) {
        ANA_ERROR(tmpLog_, "Status code in '%s' answer is not a string\n", name().c_str());
        if (!msg)
            ANA_ERROR(tmpLog_, "Status msg in '%s' answer is not a string\n", name().c_str());
    } else if (!msg) {
        ANA_ERROR(tmpLog_, "Status msg in '%s' answer is not a string\n", name().c_str());
    } else {
        if (*code == '\0') {
            if (*msg != '\0')
                ANA_ERROR(tmpLog_, "Analyzer return status: %s\n", msg);
            else
                ANA_ERROR(tmpLog_, "Analyzer committed suicide\n");
        } else if (strncasecmp(code, "err", 3) == 0) {
            ANA_ERROR(tmpLog_, "Analyzer return status code '%s': %s\n", code, msg);
        } else if (strncasecmp(code, "warn", 4) == 0) {
            ANA_WARNING(tmpLog_, "Analyzer return status code '%s': %s\n", code, msg);
        } else {
            ANA_ERROR(tmpLog_, "Analyzer return unknown status code '%s': %s\n", code, msg);
        }
        reason = *msg ? msg : k_suicide;
    }
    setState(5, reason);
    return false;
}

// ---- pacing and measuring ----

void Analyzer::pushFrame(CPMediaFrame& frame) {
    const Time_Val now = clockTimeOfDay();
    // Once per frame size, not once per frame: the file is opened and closed
    // for every line, and a library analyzer's file would grow without end.
    if (tmpLog_ && tmpLog_->noteFrameSize(frame->width, frame->height)) {
        ANA_FILE_ONLY(tmpLog_, ANA_LEVEL_NOTICE, "Original resolution: %hux%hu\n", frame->width, frame->height);
        if (frame->picture)
            ANA_FILE_ONLY(tmpLog_, ANA_LEVEL_NOTICE, "Analyzer resolution: %hux%hu\n",
                          static_cast<unsigned short>(frame->picture->width),
                          static_cast<unsigned short>(frame->picture->height));
    }
    Delay_Interval step = fullLatency;
    // Without a rate bound (maxFps_ 0) the step is the container's latency alone.
    if (maxFps_ > 0) {
        const Delay_Interval bound(0, 1000000 / maxFps_);
        if (step < bound)
            step = bound;
    }
    const Time_Val stamp(frame->pts);
    nextExpected = stamp + step;
    ANA_DEBUG(10, "nextExpected calculated as: [%ld.%06ld] + [%ld.%06ld] = [%ld.%06ld]\n", stamp.seconds(),
              stamp.useconds(), step.seconds(), step.useconds(), nextExpected.seconds(),
              nextExpected.useconds());
    MutexGuard guard(queueCond_);
    pushTime_ = now;
    Module::pushFrame(frame);
}

int32_t Analyzer::advance(CPMediaFrame& frame) {
    const Time_Val now = clockTimeOfDay();
    {
        MutexGuard guard(queueCond_);
        curLatency = now - pushTime_;
        const uint64_t micros = toMicros(curLatency);
        const uint32_t add = micros > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(micros);
        // Keep the average meaningful instead of letting the sum wrap.
        while (UINT32_MAX - latencySumUs_ < add || latencyCount_ == UINT32_MAX) {
            latencySumUs_ /= 2;
            latencyCount_ /= 2;
        }
        latencyCount_ += 1;
        latencySumUs_ += add;
    }
    frame->producer = this;
    return CompositeModule::advance(frame);
}

Delay_Interval Analyzer::getAvgLatency() const {
    uint32_t count;
    uint32_t sum;
    {
        MutexGuard guard(const_cast<Cond&>(queueCond_));
        count = latencyCount_;
        sum = latencySumUs_;
    }
    if (curFps == 0 || count == 0)
        return k_zero_interval;
    const uint32_t average = sum / count;
    return Delay_Interval(average / 1000000, average % 1000000);
}

bool Analyzer::isReady(CPMediaFrame& frame) {
    const time_t now = clockSeconds();
    lastCheck_ = now;
    curStats_.uptime = now - __atomic_load_n(&onTime_, __ATOMIC_RELAXED);
    const Time_Val stamp(frame->pts);
    const bool ready = stamp >= nextExpected;

    if (periodStart_ == 0) {
        lastFpsTime_ = periodStart_ = now;
    } else {
        // Rate windows of 5 s, shorter only when a period is (so that every
        // period still measures one).
        const int period = settings::statsPeriodSeconds();
        if (now - lastFpsTime_ > std::min(4, period - 1)) {
            curFps = static_cast<float>(fpsWindowFrames_) / static_cast<float>(now - lastFpsTime_);
            lastFpsTime_ = now;
            fpsWindowFrames_ = 0;
            if (curStats_.fps_min[0] == 0 || curStats_.fps_min[0] > curFps)
                curStats_.fps_min[0] = curFps;
            if (curFps > curStats_.fps_max[0])
                curStats_.fps_max[0] = curFps;
            const uint64_t average = toMicros(getAvgLatency());
            if (average > curStats_.avg_latency_us)
                curStats_.avg_latency_us = average;
        }
        if (now - periodStart_ >= period)
            endPeriod(now);
    }

    curStats_.frames_req += 1;
    if (analyzerDebugOn(10)) {
        const Delay_Interval average = getAvgLatency();
        Delay_Interval latency(0, 0);
        {
            MutexGuard guard(queueCond_);
            latency = curLatency;
        }
        ANA_DEBUG(10,
                  "[%ld.%06ld], nextExpected in [%ld.%06ld], isReady=%d, curLatency=[%ld.%06ld], "
                  "avgLatency=[%ld.%06ld], fullLatency=[%ld.%06ld]\n",
                  stamp.seconds(), stamp.useconds(), nextExpected.seconds(), nextExpected.useconds(),
                  ready ? 1 : 0, latency.seconds(), latency.useconds(), average.seconds(), average.useconds(),
                  fullLatency.seconds(), fullLatency.useconds());
    }
    if (ready) {
        fpsWindowFrames_ += 1;
        curStats_.frames_analyzed += 1;
        curStats_.fps_avg[0] += 1.0f;
    }
    return ready;
}

void Analyzer::endPeriod(time_t now) {
    periodStart_ = now;
    while (fpsHistory_.size() > 9)
        fpsHistory_.pop_front();

    // Additions made from here on count toward the next period.
    const uint32_t bytes = __atomic_load_n(&curStats_.metadata_bytes, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&curStats_.metadata_bytes, bytes, __ATOMIC_RELAXED);
    const uint32_t events = __atomic_load_n(&curStats_.events, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&curStats_.events, events, __ATOMIC_RELAXED);

    MutexGuard guard(statsLock_);
    const float avg30 = static_cast<float>(curStats_.fps_avg[0] / static_cast<double>(settings::statsPeriodSeconds()));
    const float min30 = curStats_.fps_min[0];
    const float max30 = curStats_.fps_max[0];
    const uint64_t latency = curStats_.avg_latency_us;
    curStats_.fps_avg[0] = 0;
    curStats_.fps_min[0] = 0;
    curStats_.fps_max[0] = 0;
    curStats_.avg_latency_us = 0;

    stats_.restarts = curStats_.restarts;
    stats_.uptime = curStats_.uptime;
    stats_.frames_req = curStats_.frames_req;
    stats_.frames_analyzed = curStats_.frames_analyzed;
    stats_.avg_latency_us = latency;
    stats_.metadata_bytes = bytes;
    stats_.events = events;
    stats_.fps_avg[0] = avg30;
    stats_.fps_min[0] = min30;
    stats_.fps_max[0] = max30;

    if (fpsHistory_.empty()) {
        stats_.fps_min[1] = min30;
        stats_.fps_max[1] = max30;
        stats_.fps_avg[1] = avg30;
    } else {
        const RangeElem& last = fpsHistory_.back();
        stats_.fps_min[1] = std::min(last.min, min30);
        stats_.fps_max[1] = std::max(last.max, max30);
        stats_.fps_avg[1] = static_cast<float>((last.avg + avg30) * 0.5);
    }

    float lowest = min30;
    float highest = max30;
    float sum = avg30;
    for (const RangeElem& period : fpsHistory_) {
        lowest = std::min(lowest, period.min);
        highest = std::max(highest, period.max);
        sum += period.avg;
    }
    stats_.fps_min[2] = lowest;
    stats_.fps_max[2] = highest;
    stats_.fps_avg[2] = sum / static_cast<float>(fpsHistory_.size() + 1);
    curStats_.fps_min[2] = lowest;
    curStats_.fps_max[2] = highest;

    fpsHistory_.push_back(RangeElem{min30, max30, avg30});
    requestStatsUpdate(this);
}

void Analyzer::getStats(quex_1vae_stats* rec) {
    if (!rec)
        return;
    MutexGuard guard(statsLock_);
    const char* ours = stats_.reason ? stats_.reason : "";
    const char* theirs = rec->reason ? rec->reason : "";
    if (std::strcmp(ours, theirs) != 0) {
        ANA_FREE(rec->reason);
        char* name = rec->name;
        *rec = stats_;
        rec->name = name;
        rec->reason = stats_.reason ? ANA_STRDUP(stats_.reason) : nullptr;
    } else {
        char* name = rec->name;
        char* reason = rec->reason;
        *rec = stats_;
        rec->name = name;
        rec->reason = reason;
    }
}

// ---- watchlist store ----

bool Analyzer::dbOpen() {
    // One attempt per analyzer; a later call reports that attempt's outcome.
    if (dbTried_)
        return db_ != nullptr;
    dbTried_ = true;

    std::string failure;
    int r = db_env_create(&dbEnv_, 0);
    if (r != 0) {
        failure = std::string("db_env_create(): ") + db_strerror(r);
        dbEnv_ = nullptr;
    } else if ((r = dbEnv_->open(dbEnv_, k_db_env_dir.c_str(), 0, 0)) != 0) {
        dbEnv_->close(dbEnv_, 0);
        failure = std::string("db env open(): ") + db_strerror(r);
    } else if ((r = db_create(&db_, dbEnv_, 0)) != 0) {
        dbEnv_->close(dbEnv_, 0);
        failure = std::string("db_create(): ") + db_strerror(r);
    } else {
        ANA_DEBUG(10, "DB handle created: %p\n", static_cast<void*>(db_));
        r = db_->open(db_, nullptr, kBDB_FILENAME, nullptr, DB_UNKNOWN, DB_RDONLY, 0);
        if (r != 0) {
            db_->close(db_, 0);
            dbEnv_->close(dbEnv_, 0);
            failure = str(boost::format("Fail to open() '%s': %s") % kBDB_FILENAME % db_strerror(r));
        }
    }
    if (!failure.empty()) {
        ANA_ERROR(tmpLog_, "%s\n", failure.c_str());
        db_ = nullptr;
        dbEnv_ = nullptr;
    }
    std::memset(&dbKey_, 0, sizeof dbKey_);
    std::memset(&dbData_, 0, sizeof dbData_);
    dbData_.data = dbRecord_;
    dbData_.flags = DB_DBT_REALLOC;
    return failure.empty();
}

bool Analyzer::getFromDB(const std::string& key) {
    if (key.empty() || !db_)
        return false;
    dbKey_.data = const_cast<char*>(key.c_str());
    dbKey_.size = static_cast<u_int32_t>(key.size() + 1);
    int r = db_->get(db_, nullptr, &dbKey_, &dbData_, 0);
    // Berkeley DB may have moved the buffer, also on a failed read.
    dbRecord_ = dbData_.data;
    if (r == 0) {
        ANA_DEBUG(10, "FOUND '%s'='%.*s' (len=%d bytes) in '%s'\n", key.c_str(), static_cast<int>(dbData_.size),
                  static_cast<const char*>(dbData_.data), static_cast<int>(dbData_.size), kBDB_FILENAME);
        return true;
    }
    if (r == DB_NOTFOUND) {
        ANA_DEBUG(10, "key='%s' not found in '%s'\n", key.c_str(), kBDB_FILENAME);
        return false;
    }
    ANA_ERROR(tmpLog_, "Fail to get() key='%s' from '%s': %s\n", key.c_str(), kBDB_FILENAME, db_strerror(r));
    return false;
}

// ---- destruction ----

void Analyzer::releaseOwned() {
    if (tmpLog_) {
        ANA_FILE_ONLY(tmpLog_, ANA_LEVEL_NOTICE, "Analyzer destr\n");
        delete tmpLog_;
        tmpLog_ = nullptr;
    }
    quex_json_unref(config_);
    config_ = nullptr;
    quex_json_unref(discovery_);
    discovery_ = nullptr;
    if (dbRecord_) {
        quex_std_free(dbRecord_);
        dbRecord_ = nullptr;
    }
    if (db_) {
        db_->close(db_, 0);
        db_ = nullptr;
    }
    if (dbEnv_) {
        dbEnv_->close(dbEnv_, 0);
        dbEnv_ = nullptr;
    }
    ANA_FREE(stats_.name);
    ANA_FREE(stats_.reason);
    if (curStats_.reason != stats_.reason)
        ANA_FREE(curStats_.reason);
    stats_.name = stats_.reason = nullptr;
    curStats_.name = curStats_.reason = nullptr;
}

Analyzer::~Analyzer() {
    ANA_DEBUG(10, "Analyzer destr for '%s'\n", name().c_str());
    releaseOwned();
}

} // namespace ostravine

extern "C" OSTRAVINE_API void torvane_test_on_stats_request(void (*observer)(const void* analyzer,
                                                                             const void* parent)) {
    ostravine::statsRequestObserver.store(observer, std::memory_order_release);
}
