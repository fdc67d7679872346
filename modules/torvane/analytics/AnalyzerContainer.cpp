// AnalyzerContainer: set-up from the engine list, engine creation, enabling
// and disabling analyzers, the frame flow between the host's frame thread and
// the container thread, the statistics, and destruction.
#include "AnalyzerContainer.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>
#include <regex.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <exception>
#include <stdexcept>
#include <vector>

#include "Analyzer.h"
#include "Analyzer64.h"
#include "AnalyzerClock.h"
#include "ResultCollector.h"
#include "FwLog.h"
#include "TorvaneSettings.h"
#include "json_helpers.h"
#include "quex/dirs.h"
#include "quex/memory.h"
#include "quex/stats.h"
#include "quex/threads.h"

namespace ostravine {

namespace {

// Built once when torvane is loaded, from the variable-data directory of that moment.
const std::string k_vae_stat_path = std::string(quex_config_QUEX_VAR_DIR) + "/log/vae.stat";

// TORVANE_SCHEMA_DIR: the directory of the engines' metadata schema files,
// read once; default "/tmp/vae-meta-schemas".
const std::string& schemaDir() {
    static const std::string dir = [] {
        const char* value = getenv("TORVANE_SCHEMA_DIR");
        std::string text = value && *value ? value : "/tmp/vae-meta-schemas";
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }();
    return dir;
}

// Engine names become parts of file names, library paths and REST paths.
bool isValidEngineName(const char* name) {
    if (!name)
        return false;
    const size_t length = strlen(name);
    if (length == 0 || length > 64)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    auto alnum = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(static_cast<unsigned char>(name[0])))
        return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!alnum(c) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

// The seed of a container's random sequence: the time plus the bytes of the
// object id, each a signed char, in unsigned 32-bit arithmetic.
uint32_t randomSeed(const char* objId) {
    uint32_t seed = static_cast<uint32_t>(clockSeconds());
    for (const char* p = objId; p && *p; ++p)
        seed += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return seed;
}

int collectSchemaFile(const char*, const char* filename, void* data) {
    auto* names = static_cast<std::vector<std::string>*>(data);
    const char* found = strstr(filename, ".json");
    if (found && found[5] == '\0')
        names->push_back(filename);
    return 0;
}

} // namespace

AnalyzerContainer::AnalyzerContainer(quex_category* cfg, const char* objId)
    : CompositeModule("AC"),
      cfg_(cfg),
      objectAssembler_(nullptr),
      latency_(0, 0),
      objId_(objId ? objId : ""),
      processingMode_(0),
      vaeEngines_(nullptr),
      jsObjectsData_(quex_json_array_create()),
      assembledObjects_(quex_json_array_create()),
      numProcessingFrames_(0),
      skipped(0),
      enableRetryTime_(0, 0),
      next_to_synch(clockSeconds() + 3),
      enabledChilds(0),
      synchRequests_(0),
      fullOnlyMetadata_(true),
      framesLock_(false),
      vaeStats_(nullptr),
      statsText_(nullptr),
      joinTimeoutMs_(settings::joinTimeoutMs()) {
    const char* profile2 = quex_variable_find(cfg, "ONVIF_PROFILE_2");
    fullOnlyMetadata_ = !profile2 || !*profile2;

    statsText_ = static_cast<quex_str*>(__quex_calloc(1, sizeof(quex_str) + 256, __FILE_NAME__, __LINE__, __func__));
    if (statsText_) {
        statsText_->__allocated_len = 256;
        statsText_->__used = 0;
        statsText_->__kind = QUEX_STR_MALLOC;
    }

    // A private sequence: seeding the process-wide generator would make every
    // channel's construction change the retry delays of all the others.
    memset(&randomData_, 0, sizeof(randomData_));
    memset(randomState_, 0, sizeof(randomState_));
    initstate_r(randomSeed(objId), randomState_, sizeof(randomState_), &randomData_);
}

long AnalyzerContainer::nextRandom() {
    int32_t value = 0;
    random_r(&randomData_, &value);
    return value;
}

void AnalyzerContainer::init() {
    objectAssembler_ = new ResultCollector();

    quex_config* config = quex_config_load2(k_vae_stat_path.c_str(), "torvane", 0);
    if (config && config != CONFIG_STATUS_FILEINVALID) {
        quex_json* list = nullptr;
        const char* text = quex_variable_retrieve(config, "general", "STAT_VAE_LIST");
        if (text) {
            quex_json_error error;
            memset(&error, 0, sizeof(error));
            list = quex_json_load_string(text, &error);
            if (!list || error.text[0] != '\0') {
                FW_WARNING("Fail to parse STAT_VAE_LIST json value from '%s': %s (line: %d, column: %d, pos: %d)\n",
                           k_vae_stat_path.c_str(), error.text, error.line, error.column, error.position);
                quex_json_unref(list);
                list = nullptr;
            } else {
                buildEngineRecords(list);
                setAnalyzersSchemaVer();
            }
        }
        quex_json_unref(list);
        quex_config_destroy(config);
    }

    updateEngineList(false);
    CompositeModule::init();

    Iterator it(this);
    while (Module* child = it.next())
        child->addChild(objectAssembler_);
}

void AnalyzerContainer::buildEngineRecords(quex_json* list) {
    const size_t n = quex_json_array_size(list);
    vaeStats_ = quex_vae_stats_ao2_container_alloc(static_cast<uint32_t>(n));
    uint16_t ordinal = 1;
    for (size_t i = 0; i < n; ++i) {
        try {
            const quex_json* nameValue = quex_json_object_get(quex_json_array_get(list, i), "name");
            if (!nameValue || quex_json_typeof(nameValue) != QUEX_JSON_STRING)
                continue;
            const char* name = quex_json_string_get(nameValue);
            if (!isValidEngineName(name)) {
                FW_WARNING("Skipped VAE #%zu in STAT_VAE_LIST: '%s' is not a valid engine name\n", i, name);
                continue;
            }

            if (vaeStats_) {
                quex_1vae_stats* rec = quex_1vae_stats_ao2_alloc();
                if (rec) {
                    rec->name = __quex_strdup(name, __FILE_NAME__, __LINE__, __func__);
                    __ao2_link(vaeStats_, rec, 0, "link single VAE stat into container", __FILE_NAME__, __LINE__,
                               __func__);
                    __ao2_ref(rec, -1, "", __FILE_NAME__, __LINE__, __func__);
                }
            }

            const std::string lib = std::string(quex_config_QUEX_MODULE_DIR) + "/../vae/libvae-" + name + ".so";
            struct stat st;
            const bool found = stat(lib.c_str(), &st) == 0;
            const bool regular = found && S_ISREG(st.st_mode);
            const std::string id = std::to_string(ordinal);
            if (found)
                FW_DEBUG(10, "Found '%s' analyzer, id=%s, stat('%s')=%d, regular=%d\n", name, id.c_str(), lib.c_str(),
                         0, regular ? 1 : 0);
            else
                FW_DEBUG(10, "Found '%s' analyzer, id=%s\n", name, id.c_str());

            vaeInfo info;
            info.id = id;
            info.name = name;
            info.creator = regular ? &AnalyzerContainer::createAnalyzerFromLib : &AnalyzerContainer::createAnalyzer64<Analyzer64>;
            engines_[name] = info;
            ++ordinal;
        } catch (const std::runtime_error& e) {
            FW_ERROR("runtime_error on parsing VAE #%zu in STAT_VAE_LIST: %s\n", i, e.what());
        } catch (const std::exception& e) {
            FW_ERROR("exception caught when parsing VAE #%zu in STAT_VAE_LIST: %s\n", i, e.what());
        } catch (...) {
            FW_ERROR("Unknown exception caught\n");
        }
    }
}

void AnalyzerContainer::setAnalyzersSchemaVer() {
    const std::string& dir = schemaDir();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return;
    std::vector<std::string> names;
    quex_file_read_dirs(dir.c_str(), collectSchemaFile, &names, 1);
    if (names.empty())
        return;

    regex_t pattern;
    int r = regcomp(&pattern, "^(.+)-([A-F0-9]+).json$", REG_EXTENDED);
    if (r != 0) {
        char text[256];
        regerror(r, &pattern, text, sizeof(text));
        FW_ERROR("Could not compile regular expression: %s\n", text);
        return;
    }
    for (const std::string& file : names) {
        regmatch_t match[3];
        r = regexec(&pattern, file.c_str(), 3, match, 0);
        if (r != 0) {
            char text[256];
            regerror(r, &pattern, text, sizeof(text));
            FW_ERROR("Fail to match against the pattern: %s\n", text);
            continue;
        }
        if (match[1].rm_so < 0 || match[2].rm_so < 0)
            continue;
        const std::string engine = file.substr(match[1].rm_so, match[1].rm_eo - match[1].rm_so);
        const std::string version = file.substr(match[2].rm_so, match[2].rm_eo - match[2].rm_so);
        auto found = engines_.find(engine);
        if (found == engines_.end())
            continue;
        found->second.schemaVer = version;
        FW_DEBUG(10, "'%s' ==> schema ver '%s'\n", engine.c_str(), version.c_str());
    }
    regfree(&pattern);
}

bool AnalyzerContainer::tryAddChild(Module* m) {
    if (isStopped())
        return false;
    CompositeModule::addChild(m);
    static_cast<Analyzer*>(m)->setState(3, "");
    enabledChilds.fetch_add(1);
    return true;
}

void AnalyzerContainer::addChild(Module* m) { tryAddChild(m); }

void AnalyzerContainer::removeChild(Module* m) {
    FW_DEBUG(10, "REMOVED module '%s'\n", m->name().c_str());
    if (isStopped())
        return;
    Iterator it(this);
    // The analyzer a retry is restarting is in neither list: it goes back to
    // `disabled` when the restart is over (updateStatus).
    if (m == restarting_) {
        removedWhileRestarting_ = true;
        return;
    }
    for (Module* d : disabled)
        if (d->name() == m->name())
            return;
    disabled.push_back(m);
    // An analyzer that was already taken out of service (stopped for
    // slowness, failed with a reason) keeps its state and reason.
    Analyzer* analyzer = static_cast<Analyzer*>(m);
    bool on;
    {
        MutexGuard stats(analyzer->statsLock_);
        on = analyzer->stats_.state >= 1 && analyzer->stats_.state <= 4;
    }
    if (on)
        analyzer->setState(5, "");
    enabledChilds.fetch_sub(1);
    auto found = engines_.find(m->name());
    if (found != engines_.end())
        found->second.active = false;
    CompositeModule::removeChild(m);
    // The container thread may be waiting for a result of this analyzer.
    if (objectAssembler_)
        static_cast<ResultCollector*>(objectAssembler_)->wake();
}

void AnalyzerContainer::execute() {
    const unsigned long long id = strtoull(objId_.c_str(), nullptr, 16);
    char threadName[32];
    snprintf(threadName, sizeof(threadName), "%08llx:AC", id);
    setThreadName(threadName);
    quex_objid_threadassoc_change(id);
    CompositeModule::execute();
    quex_objid_threadassoc_remove();
}

void AnalyzerContainer::destroy() {
    // All are stopped first, so that their ends overlap, and then share one
    // bound: hung analyzers do not add up their waits. Joining happens
    // outside the child lock: an analyzer that leaves on its way out takes it.
    const std::vector<Module*> children = childList();
    int position = 0;
    for (Module* child : children) {
        ++position;
        FW_DEBUG(10, "(%s): Sending stop signals for %d child (\"%s\")\n", name_.c_str(), position,
                 child->name().c_str());
        child->stop();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(joinTimeoutMs_);
    for (Module* child : children) {
        if (leftRunning(child, deadline))
            continue;
        try {
            child->join();
        } catch (const ThreadException& e) {
            FW_WARNING("%s\n", e.what());
        }
    }
    Module::destroy();
}

bool AnalyzerContainer::leftRunning(Module* analyzer, std::chrono::steady_clock::time_point deadline) {
    if (isLeftRunning(analyzer))
        return true;
    const long leftMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (analyzer->waitFinished(std::max(leftMs, 0L)))
        return false;
    // Nobody will join it: detached, the thread deletes its own analyzer once
    // it has ended, and from here on nothing else touches that object. The
    // name is taken first, as the object may be gone once detached.
    const std::string name = analyzer->name();
    bool deleted = false;
    try {
        deleted = analyzer->detachOrDelete();
    } catch (const ThreadException& e) {
        FW_WARNING("%s\n", e.what());
    }
    if (deleted) {
        // It ended between the end of the wait and the detach, which deleted
        // it: nothing of the channel need be kept for it.
        FW_WARNING("Analyzer '%s' ended just after %ld ms of its stop\n", name.c_str(), joinTimeoutMs_);
        forgetAnalyzer(analyzer);
        return true;
    }
    FW_ERROR("Analyzer '%s' did not end within %ld ms of its stop: its thread is left running\n", name.c_str(),
             joinTimeoutMs_);
    leftRunning_.push_back(analyzer);
    return true;
}

void AnalyzerContainer::forgetAnalyzer(Module* analyzer) {
    Iterator lock(this);
    CompositeModule::removeChild(analyzer);
    disabled.remove(analyzer);
}

bool AnalyzerContainer::isLeftRunning(const Module* analyzer) const {
    return std::find(leftRunning_.begin(), leftRunning_.end(), analyzer) != leftRunning_.end();
}

void AnalyzerContainer::retireDisabled() {
    for (Module* analyzer : disabled)
        if (!isLeftRunning(analyzer))
            analyzer->stop();
    // A copy: an analyzer that is deleted on its detach leaves `disabled`.
    const std::vector<Module*> retired(disabled.begin(), disabled.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(joinTimeoutMs_);
    for (Module* analyzer : retired)
        leftRunning(analyzer, deadline);
}

void AnalyzerContainer::releaseRecords() {
    MutexGuard guard(framesLock_);
    for (FrameMap& map : frames_) {
        for (auto& record : map)
            if (record.second->status != MediaFrame::STATUS_RETURNED)
                record.second->clean();
        map.clear();
    }
    for (MetadataMap& map : metadata_) {
        for (auto& entry : map)
            quex_json_unref(entry.second);
        map.clear();
    }
    inFlight_.clear();
}

void AnalyzerContainer::release(AnalyzerContainer* container) {
    if (!container)
        return;
    container->retireDisabled();
    if (container->leftRunning_.empty()) {
        delete container;
        return;
    }
    // What a left-running analyzer thread may still reach on its way out:
    // its parent (this container, for statistics requests and its removal),
    // objectAssembler_ and the converted pictures. None of it is freed; the
    // host's frames and the metadata are given back. The analyzer itself is
    // deleted by its own thread when that ends.
    FW_ERROR("(%s): %zu analyzer thread(s) left running: the channel's analytics stay in memory\n",
             container->objId_.c_str(), container->leftRunning_.size());
    container->releaseRecords();
    // The analyzers whose threads ended are not among what that thread
    // reaches: they, their threads' stacks and their engines' resources are
    // freed now.
    const std::vector<Module*> children = container->childList();
    container->quiesceAnalyzers(children);
    container->deleteEndedAnalyzers(children);
    static std::mutex keptLock;
    static auto* kept = new std::vector<AnalyzerContainer*>;
    std::lock_guard<std::mutex> guard(keptLock);
    kept->push_back(container);
}

std::vector<Module*> AnalyzerContainer::childList() {
    std::vector<Module*> children;
    Iterator it(this);
    while (Module* child = it.next())
        children.push_back(child);
    return children;
}

void AnalyzerContainer::quiesceAnalyzers(const std::vector<Module*>& children) {
    auto quiesce = [this](Module* analyzer) {
        if (isLeftRunning(analyzer))
            return;
        if (objectAssembler_)
            analyzer->removeChild(objectAssembler_);
        analyzer->stop();
        static_cast<Analyzer*>(analyzer)->setState(0, "");
        FW_DEBUG(10, "analyzer '%s' stopped successfully\n", analyzer->name().c_str());
    };
    for (Module* child : children)
        quiesce(child);
    for (Module* analyzer : disabled)
        quiesce(analyzer);
}

void AnalyzerContainer::deleteEndedAnalyzers(const std::vector<Module*>& children) {
    for (Module* child : children) {
        if (isLeftRunning(child))
            continue;
        forgetAnalyzer(child);
        delete child;
    }
    const std::vector<Module*> retired(disabled.begin(), disabled.end());
    for (Module* analyzer : retired) {
        if (isLeftRunning(analyzer))
            continue;
        try {
            analyzer->join();
            FW_DEBUG(10, "analyzer '%s' joined successfully\n", analyzer->name().c_str());
        } catch (const ThreadException& e) {
            FW_WARNING("%s\n", e.what());
        }
        forgetAnalyzer(analyzer);
        delete analyzer;
    }
}

AnalyzerContainer::~AnalyzerContainer() {
    const std::vector<Module*> children = childList();
    quiesceAnalyzers(children);
    retireDisabled();

    // The frame lock guards only the recorded frames and metadata; joining
    // the analyzers below does not need it.
    releaseRecords();

    // The last statistics walk every analyzer, and one left running may be
    // running yet or have deleted itself since.
    if (leftRunning_.empty())
        synchStats();
    else
        FW_ERROR("(%s): container deleted with %zu analyzer thread(s) left running: the channel must end through "
                 "release()\n",
                 objId_.c_str(), leftRunning_.size());

    deleteEndedAnalyzers(children);
    disabled.clear();

    // Only now that every analyzer has been joined: an analyzer may have
    // been working on a converted picture or a frame's data until its join.
    // A thread left running may still be, and may still push to
    // objectAssembler_.
    if (leftRunning_.empty()) {
        handOffs_.clear();
        earlyResults_.clear();
        freeConvertedPictures();
        delete objectAssembler_;
    }
    objectAssembler_ = nullptr;

    quex_json_unref(vaeEngines_);
    quex_json_unref(jsObjectsData_);
    quex_json_unref(assembledObjects_);
    __ao2_cleanup_debug(vaeStats_, "cleanup VAE stats", __FILE_NAME__, __LINE__, __func__);
    __quex_free(statsText_, __FILE_NAME__, __LINE__, __func__);
}


// ---- engine list and engine creation ----

namespace {

// "minFps" of a VAE_ENGINES member: a signed 32-bit integer; 1 when absent, 0
// or not an integer.
int engineMinFps(const quex_json* settings) {
    const quex_json* value = quex_json_object_get(settings, "minFps");
    const int fps = quex_json_typeof(value) == QUEX_JSON_INTEGER ? static_cast<int32_t>(quex_json_integer_get(value)) : 0;
    return fps ? fps : 1;
}

// "maxFps": an unsigned 32-bit integer; 10 when absent, 0 or not an integer.
unsigned engineMaxFps(const quex_json* settings) {
    const quex_json* value = quex_json_object_get(settings, "maxFps");
    const unsigned fps =
        quex_json_typeof(value) == QUEX_JSON_INTEGER ? static_cast<uint32_t>(quex_json_integer_get(value)) : 0;
    return fps ? fps : 10;
}

} // namespace

void AnalyzerContainer::applyEngineSettings(vaeInfo& info, const quex_json* settings) {
    const quex_json* streamnum = quex_json_object_get(settings, "streamnum");
    if (quex_json_typeof(streamnum) == QUEX_JSON_INTEGER) {
        const long long stream = quex_json_integer_get(streamnum);
        if (stream == MediaFrame::FULL || stream == MediaFrame::REVIEW)
            info.streamnum = static_cast<MediaFrame::STREAM_NUM>(stream);
    }
    const quex_json* plugin = quex_json_object_get(settings, "plugin");
    info.plugin = quex_json_typeof(plugin) == QUEX_JSON_STRING ? quex_json_string_get(plugin) : "VAE";
    const quex_json* configuration = quex_json_object_get(settings, "configuration");
    info.configuration = quex_json_typeof(configuration) == QUEX_JSON_STRING ? quex_json_string_get(configuration) : "";
    const quex_json* version = quex_json_object_get(settings, "version");
    info.version = quex_json_typeof(version) == QUEX_JSON_INTEGER ? static_cast<uint32_t>(quex_json_integer_get(version)) : 0;
    const char* changed = quex_variable_find(cfg_, "VAE_CONFIG_CHANGED");
    if (changed && *changed)
        info.changed = changed;
}

bool AnalyzerContainer::loadEngineSettings() {
    // Without the variable the list read last stays in force.
    const char* text = quex_variable_find(cfg_, "VAE_ENGINES");
    if (!text || !*text)
        return true;
    quex_json_unref(vaeEngines_);
    quex_json_error error;
    memset(&error, 0, sizeof(error));
    vaeEngines_ = quex_json_load_string(text, &error);
    if (!vaeEngines_ || error.text[0] != '\0') {
        FW_WARNING("Fail to parse VAE_ENGINES json value: %s (line: %d, column: %d, pos: %d)\n", error.text,
                   error.line, error.column, error.position);
        quex_json_unref(vaeEngines_);
        vaeEngines_ = nullptr;
        return false;
    }
    if (quex_json_object_size(vaeEngines_) == 0) {
        FW_WARNING("VAE_ENGINES value is empty or not an object\n");
        return false;
    }
    return true;
}

void AnalyzerContainer::updateRunningAnalyzer(Analyzer* analyzer, vaeInfo& info, std::vector<Module*>& toRemove) {
    bool changed = false;
    try {
        const quex_json* settings = quex_json_object_get(vaeEngines_, info.name.c_str());
        if (quex_json_object_size(settings) == 0) {
            FW_WARNING("json value for '%s' engine is empty or not an object\n", info.name.c_str());
            return;
        }
        FW_NOTICE("Let's see whether it is necessary to update \"%s\" VAE params...\n", info.name.c_str());
        const int minFps = engineMinFps(settings);
        if (static_cast<unsigned>(minFps) != analyzer->minFps_) {
            FW_NOTICE("Min fps changed to %d\n", minFps);
            analyzer->minFps_ = static_cast<unsigned>(minFps);
            changed = true;
        }
        const unsigned maxFps = engineMaxFps(settings);
        if (maxFps != analyzer->maxFps_) {
            FW_NOTICE("Max fps changed to %d\n", static_cast<int>(maxFps));
            analyzer->maxFps_ = maxFps;
            changed = true;
        }
        applyEngineSettings(info, settings);
        FW_DEBUG(10, "%s: version=%u, plugin=%s, configuration=%s, streamnum=%d, changed=%s\n", info.name.c_str(),
                 info.version, info.plugin.c_str(), info.configuration.c_str(), static_cast<int>(info.streamnum),
                 info.changed.c_str());
        // Removed only after the walk over the children: the walk must not
        // change the list it walks.
        if (!quex_json_is_true(quex_json_object_get(settings, "active"))) {
            changed = analyzer->resetConfig();
            toRemove.push_back(analyzer);
            info.active = false;
        }
    } catch (const std::runtime_error& e) {
        FW_ERROR("runtime_error on parsing VAE_ENGINES json for '%s': %s\n", info.name.c_str(), e.what());
    } catch (const std::exception& e) {
        FW_ERROR("exception caught when parsing VAE_ENGINES json for '%s': %s\n", info.name.c_str(), e.what());
    } catch (...) {
        FW_ERROR("Unknown exception caught while parsing VAE_ENGINES json for '%s'\n", info.name.c_str());
    }
    // What changed before a failure stays changed.
    if (changed)
        FW_NOTICE("Analyzer's \"%s\" VAE params updated successfully\n", info.name.c_str());
}

bool AnalyzerContainer::enableEngine(const std::string& name, vaeInfo& info, int minFps, unsigned maxFps,
                                     bool start) {
    // An analyzer that left the children earlier is taken back rather than
    // made anew: its thread and its engine are still there.
    auto held = std::find_if(disabled.begin(), disabled.end(), [&](Module* m) { return m->name() == name; });
    if (held != disabled.end()) {
        FW_NOTICE("Found '%s' in disabled, let's try to enable it\n", name.c_str());
        Analyzer* analyzer = static_cast<Analyzer*>(*held);
        analyzer->minFps_ = static_cast<unsigned>(minFps);
        analyzer->maxFps_ = maxFps;
        analyzer->resetConfig();
        // It leaves `disabled` only once it is a child again, so that the
        // container never loses track of an analyzer it owns.
        if (!tryAddChild(analyzer))
            return false;
        disabled.erase(held);
        info.active = true;
        return true;
    }

    try {
        Analyzer* analyzer = (this->*info.creator)(name, cfg_, objId_, info, minFps, static_cast<int>(maxFps));
        // An engine whose analyzer cannot be made is not tried again until
        // the list changes.
        info.active = true;
        if (!analyzer)
            return false;
        analyzer->maxQueueSize(30 / maxFps + 1);
        if (start) {
            try {
                analyzer->start();
                analyzer->addChild(objectAssembler_);
            } catch (const ThreadException& e) {
                FW_WARNING("%s\n", e.what());
            }
        }
        // A refused analyzer is still the container's: it waits in
        // `disabled` to be stopped, joined and deleted with the rest.
        if (!tryAddChild(analyzer))
            disabled.push_back(analyzer);
        return true;
    } catch (const std::bad_alloc&) {
        FW_ERROR("CRT-0017 Request memory for child modules fail\n");
    } catch (const ThreadException& e) {
        FW_ERROR("Fail to start child '%s': %s\n", name.c_str(), e.what());
    } catch (const std::runtime_error& e) {
        FW_ERROR("Exception caught while adding '%s' analyzer: %s\n", name.c_str(), e.what());
    } catch (...) {
        FW_ERROR("Unknown exception caught while adding '%s' analyzer\n", name.c_str());
    }
    return false;
}

void AnalyzerContainer::updateEngineList(bool start) {
    if (!loadEngineSettings())
        return;

    // The walk's iterator holds the child-list lock (recursive) until both
    // phases are over: the child list, `disabled` and the engines' active
    // flags change only under it.
    Iterator it(this);

    // Update phase: analyzers that run already take their new settings.
    std::vector<Module*> toRemove;
    int numChilds = 0;
    while (Module* child = it.next()) {
        ++numChilds;
        FW_DEBUG(10, "Try to find '%s', numChilds=%d\n", child->name().c_str(), numChilds);
        auto found = engines_.find(child->name());
        if (found == engines_.end())
            continue;
        FW_DEBUG(10, "Found '%s' in analyzers list\n", child->name().c_str());
        updateRunningAnalyzer(static_cast<Analyzer*>(child), found->second, toRemove);
    }
    for (Module* analyzer : toRemove)
        removeChild(analyzer);

    // Creation phase: engines that are to run and have no enabled analyzer.
    // The container's queue holds a second of frames at the lowest rate.
    unsigned minMax = 30;
    int enabled = 0;
    for (auto& entry : engines_) {
        const std::string& name = entry.first;
        vaeInfo& info = entry.second;
        FW_DEBUG(10, "Processing analyzer '%s', map size=%zu\n", name.c_str(), engines_.size());
        FW_DEBUG(10, "'%s'\n", name.c_str());
        const quex_json* settings = quex_json_object_get(vaeEngines_, name.c_str());
        const quex_json* active = quex_json_object_get(settings, "active");
        if (info.active || !settings || quex_json_is_null(settings) || !quex_json_is_true(active))
            continue;
        const int minFps = engineMinFps(settings);
        const unsigned maxFps = engineMaxFps(settings);
        if (maxFps < minMax)
            minMax = maxFps;
        applyEngineSettings(info, settings);
        FW_DEBUG(10, "%s configuration info: version=%u, plugin=%s, configuration=%s, streamnum=%d, changed=%s\n",
                 name.c_str(), info.version, info.plugin.c_str(), info.configuration.c_str(),
                 static_cast<int>(info.streamnum), info.changed.c_str());
        if (enableEngine(name, info, minFps, maxFps, start))
            ++enabled;
    }

    maxQueueSize(30 / minMax + 1);
    FW_DEBUG(10, "enabledChilds: %d, childs: %d, childsToRemove: %zu, disabled: %zu\n", enabled, numChilds,
             toRemove.size(), disabled.size());
}

Analyzer* AnalyzerContainer::createAnalyzerFromLib(const std::string& name, quex_category* cfg,
                                                   const std::string& objId, const vaeInfo& info, int minFps,
                                                   int maxFps) {
    // Makes the already loaded torvane global, so that the engine library
    // binds to its exported classes; nothing is loaded here.
    dlopen((std::string(quex_config_QUEX_MODULE_DIR) + "/torvane" + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);

    const std::string lib = std::string(quex_config_QUEX_MODULE_DIR) + "/../vae/libvae-" + info.name + ".so";
    void* handle = dlopen(lib.c_str(), RTLD_NOW);
    if (!handle) {
        const char* reason = dlerror();
        FW_ERROR("Can't load library: %s, reason: %s\n", lib.c_str(), reason ? reason : "");
        return nullptr;
    }
    auto entry = reinterpret_cast<CreateAnalyzerEntry>(dlsym(handle, "createAnalyzer"));
    if (!entry) {
        FW_ERROR("Library has no symbol 'createAnalyzer'\n");
        dlclose(handle);
        return nullptr;
    }
    // The handle stays open: the analyzer's code lives in the library.
    return entry(this, cfg, objId, info.id, name, info.streamnum, minFps, maxFps, info.plugin, info.version,
                 info.configuration, info.changed, info.schemaVer);
}

template <class T>
Analyzer* AnalyzerContainer::createAnalyzer64(const std::string& name, quex_category* cfg, const std::string& objId,
                                              const vaeInfo& info, int minFps, int maxFps) {
    return new T(this, cfg, objId, info.id, name, info.streamnum, static_cast<unsigned>(minFps),
                 static_cast<unsigned>(maxFps), info.plugin, info.version, info.configuration, info.changed,
                 info.schemaVer, "");
}

template Analyzer* AnalyzerContainer::createAnalyzer64<Analyzer64>(const std::string&, quex_category*,
                                                                  const std::string&, const vaeInfo&, int, int);


// ---- frame flow ----

namespace {

// Index of a stream's maps: 0 for FULL, 1 for every other stream.
inline int streamIndex(int stream) { return stream == MediaFrame::FULL ? 0 : 1; }

inline const char* streamName(int stream) { return stream == MediaFrame::FULL ? "FULL" : "REVIEW"; }

// Filed metadata older than the frame handed back last by more than this is
// dropped: no frame of that stream will come for it any more.
constexpr Delay_Interval k_metadata_keep(60, 0);

size_t elementCount(const quex_json* value) {
    if (!value)
        return 0;
    return quex_json_is_array(value) ? quex_json_array_size(value) : 1;
}

} // namespace

bool AnalyzerContainer::isReady(CPMediaFrame&) {
    MutexGuard guard(queueCond_);
    return frameQueue_.size() < maxQueueSize_;
}

void AnalyzerContainer::pushFrame(CPMediaFrame& frame) {
    if (quex_debug_enabled(10, "torvane", __FILE_NAME__)) {
        const Delay_Interval latency = getAnalyzerLatency();
        size_t recorded;
        {
            MutexGuard guard(framesLock_);
            recorded = frames_[streamIndex(frame->stream_num)].size();
        }
        FW_LOG(QUEX_LOG_DEBUG,
               "[%ld.%06ld] %6s, status=%d, key_frame=%d, latency=(%ld.%06ld), diff=(%ld.%06ld), frames_ size=%zu\n",
               static_cast<long>(frame->pts.tv_sec), static_cast<long>(frame->pts.tv_usec),
               streamName(frame->stream_num), frame->status, frame->key_frame, latency.seconds(), latency.useconds(),
               0L, 0L, recorded);
    }

    CPMediaFrame record = fileFrame(frame, false);

    if (frame->status != MediaFrame::STATUS_SKIPPED) {
        if (!record.isNull()) {
            MutexGuard guard(framesLock_);
            inFlight_[frame.get()] = record;
        }
        numProcessingFrames_.fetch_add(1);
        Module::pushFrame(frame);
    }

    const uint64_t enabledNow = enabledChilds.load();
    if (enabledNow == 0)
        return;
    const uint64_t count = synchRequests_.load();
    const time_t next = next_to_synch.load();
    const time_t frameSeconds = frame->pts.tv_sec;
    if (count < enabledNow && frameSeconds <= next)
        return;
    synchRequests_.fetch_sub(count);
    const long delta = static_cast<long>(next - frameSeconds);
    // The deadline follows the frames: one step of 60 s, or 60 s after the
    // frame when it lies more than a step ahead of or behind the frame.
    const time_t target = (delta > 60 || delta <= -60) ? frameSeconds + 60 : next + 60;
    const time_t updated = next_to_synch.fetch_add(target - next) + (target - next);
    FW_DEBUG(10, "synchStats(): cnt=%zu, delta=%ld, next_to_synch=%ld (%ld)\n", static_cast<size_t>(count), delta,
             static_cast<long>(updated), static_cast<long>(next));
    synchStats();
}

void AnalyzerContainer::enqueue(CPMediaFrame& frame, bool updateOnly) { fileFrame(frame, updateOnly); }

bool AnalyzerContainer::fileMetadata(const timeval& stamp, quex_json* metadata) {
    MutexGuard guard(framesLock_);
    const int maps = fullOnlyMetadata_ ? 1 : 2;
    bool kept = false;
    for (int i = 0; i < maps; ++i) {
        MetadataMap& map = metadata_[i];
        // Measured from the frame handed back last, not from the newest
        // entry: one entry stamped by another clock, or a camera clock that
        // steps back, must not make the entries of the frames to come look
        // old. A stream that hands nothing back keeps a minute of entries.
        Time_Val newest(stamp);
        if (handedBack_[i])
            newest = Time_Val(lastHandedBack_[i]);
        else if (!map.empty() && newest < Time_Val(map.rbegin()->first))
            newest = Time_Val(map.rbegin()->first);
        if (Time_Val(stamp) + k_metadata_keep >= newest) {
            map.emplace(stamp, quex_json_ref(metadata));
            kept = true;
        }
        while (!map.empty() && Time_Val(map.begin()->first) + k_metadata_keep < newest) {
            quex_json_unref(map.begin()->second);
            map.erase(map.begin());
        }
    }
    return kept;
}

CPMediaFrame AnalyzerContainer::fileFrame(CPMediaFrame& frame, bool updateOnly) {
    MutexGuard guard(framesLock_);
    if (!jsObjectsData_)
        FW_WARNING("jsObjectsData_ == NULL. Wrong behavior, should NOT happen\n");

    const timeval stamp = frame->pts;
    if (frame->jsObjectsData) {
        fileMetadata(stamp, frame->jsObjectsData);
        FW_DEBUG(10, "[%ld.%06ld] Metadata sizes - FULL: %zu, REVIEW: %zu\n", static_cast<long>(stamp.tv_sec),
                 static_cast<long>(stamp.tv_usec), metadata_[0].size(), metadata_[1].size());
    }
    if (frame->media_type != MediaFrame::MEDIA_VIDEO)
        return CPMediaFrame();

    FW_DEBUG(10, "[%ld.%06ld] %6s, status=%d, numProcessingFrames_=%d\n", static_cast<long>(stamp.tv_sec),
             static_cast<long>(stamp.tv_usec), streamName(frame->stream_num), frame->status,
             static_cast<int>(numProcessingFrames_.load()));

    FrameMap& records = frames_[streamIndex(frame->stream_num)];
    auto found = records.find(stamp);
    CPMediaFrame made;
    if (found == records.end()) {
        if (updateOnly)
            return CPMediaFrame();
        quex_frame* copy = frame->clone(true);
        if (!copy) {
            FW_WARNING("[%ld.%06ld] frame not recorded: no copy of it could be made\n", static_cast<long>(stamp.tv_sec),
                       static_cast<long>(stamp.tv_usec));
            return CPMediaFrame();
        }
        made = CPMediaFrame(new MediaFrame(copy, 1));
        found = records.emplace(stamp, made).first;
    }
    MediaFrame& record = *found->second;
    if (record.status != MediaFrame::STATUS_RETURNED)
        record.status = frame->status == MediaFrame::STATUS_NONE ? MediaFrame::STATUS_SKIPPED : frame->status;
    return made;
}

quex_frame* AnalyzerContainer::getReadyFrame(MediaFrame::STREAM_NUM stream) {
    MutexGuard guard(framesLock_);
    const int index = streamIndex(stream);
    FrameMap& records = frames_[index];

    auto chosen = records.begin();
    for (; chosen != records.end(); ++chosen) {
        const MediaFrame& record = *chosen->second;
        FW_DEBUG(10, "[%ld.%06ld] status=%d, key_frame=%d, jsObjectsData size=%zu\n",
                 static_cast<long>(chosen->first.tv_sec), static_cast<long>(chosen->first.tv_usec), record.status,
                 record.key_frame, elementCount(record.jsObjectsData));
        if (record.status != MediaFrame::STATUS_RETURNED)
            break;
    }
    if (chosen == records.end()) {
        records.clear();
        FW_DEBUG(10, "[%ld.%06ld] %6s, res=%p\n", 0L, 0L, streamName(stream), static_cast<void*>(nullptr));
        return nullptr;
    }

    MediaFrame& record = *chosen->second;
    if (record.status == MediaFrame::STATUS_PROCESSED)
        numProcessingFrames_.fetch_sub(1);
    FW_DEBUG(10, "[%ld.%06ld] %6s, Pushing back %s frame, size=%zu, metadata array size=%zu, status=%d, frames_ size=%zu\n",
             static_cast<long>(chosen->first.tv_sec), static_cast<long>(chosen->first.tv_usec), streamName(stream),
             MediaFrame::statusText(record.status), static_cast<size_t>(record.size), elementCount(record.jsObjectsData),
             record.status, records.size());
    record.status = MediaFrame::STATUS_RETURNED;
    lastHandedBack_[index] = chosen->first;
    handedBack_[index] = true;

    const Time_Val limit = Time_Val(chosen->first) + Delay_Interval(0, 10000);
    MetadataMap& metadata = metadata_[index];
    while (!metadata.empty() && !(Time_Val(metadata.begin()->first) > limit)) {
        appendObjectsData(&record.jsObjectsData, metadata.begin()->second);
        quex_json_unref(metadata.begin()->second);
        metadata.erase(metadata.begin());
    }

    quex_frame* result = record.frame();
    records.erase(records.begin(), chosen);
    FW_DEBUG(10, "[%ld.%06ld] %6s, res=%p\n", static_cast<long>(chosen->first.tv_sec),
             static_cast<long>(chosen->first.tv_usec), streamName(stream), static_cast<void*>(result));
    return result;
}

void AnalyzerContainer::finishProcessing(CPMediaFrame& frame) {
    MutexGuard guard(framesLock_);
    inFlight_.erase(frame.get());
}


// ---- statistics ----

namespace {

std::string uptimeText(int64_t u) {
    char text[64];
    if (u > 86399)
        snprintf(text, sizeof(text), "%ld days %02ld hours", static_cast<long>(u / 86400),
                 static_cast<long>((u % 86400) / 3600));
    else if (u > 3599)
        snprintf(text, sizeof(text), "%ld:%02ld hours", static_cast<long>(u / 3600), static_cast<long>((u % 3600) / 60));
    else if (u < 60)
        snprintf(text, sizeof(text), "%ld seconds", static_cast<long>(u));
    else
        snprintf(text, sizeof(text), "%ld minutes", static_cast<long>(u / 60));
    return text;
}

std::string lowerCase(const char* text) {
    std::string lowered = text ? text : "";
    for (char& c : lowered)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Atomically applies `change` to the deadline until no other thread came in between.
template <class Change>
void changeDeadline(std::atomic<time_t>& deadline, Change change) {
    time_t current = deadline.load();
    while (!deadline.compare_exchange_weak(current, change(current))) {
    }
}

} // namespace

void AnalyzerContainer::forceSynchStats(long when) {
    synchRequests_.fetch_add(1);
    if (when == 0) {
        if (enabledChilds.load() > 1)
            next_to_synch.store(0);
        return;
    }
    if (when > 60) {
        changeDeadline(next_to_synch, [when](time_t next) { return when > next ? static_cast<time_t>(when) : next; });
        return;
    }
    const time_t now = clockSeconds();
    changeDeadline(next_to_synch, [when, now](time_t next) {
        const time_t rem = next - now;
        if (when < rem)
            return now + when;
        return rem <= 0 ? next + when : next + rem;
    });
}

ao2_container* AnalyzerContainer::synchStats() {
    Iterator it(this);
    if (!statsText_)
        return vaeStats_;
    quex_str_reset(statsText_);

    std::vector<Module*> analyzers;
    while (Module* child = it.next())
        analyzers.push_back(child);
    analyzers.insert(analyzers.end(), disabled.begin(), disabled.end());

    const char* labelNames[] = {"obj_uuid"};
    const char* labelValues[] = {objId_.c_str()};
    for (Module* module : analyzers) {
        if (!vaeStats_)
            break;
        Analyzer* analyzer = static_cast<Analyzer*>(module);
        auto* rec = static_cast<quex_1vae_stats*>(
            __ao2_find(vaeStats_, analyzer->name().c_str(), OBJ_SEARCH_KEY, "", __FILE_NAME__, __LINE__, __func__));
        if (!rec)
            continue;
        analyzer->getStats(rec);
        const int64_t u = rec->uptime;
        const std::string uptime = uptimeText(u);
        // A copy: the record's own name is the key it is found by.
        const std::string name = lowerCase(rec->name);
        const char* state = analyzer->stateToText(rec->state);
        const char* reason = rec->reason ? rec->reason : "";
        // Rates from 64-bit counts, so that large counts cannot wrap.
        const uint64_t events = rec->events;
        const uint64_t metadataBits = static_cast<uint64_t>(rec->metadata_bytes) * 8;

        quex_str_append(&statsText_, 0,
                        "%s\"%s\":{\"status\":\"%s\",\"uptime\":\"%s\",\"uptime_sec\":%zu,\"restarts\":%u,\"fps\":[",
                        quex_str_strlen(statsText_) == 0 ? "{" : ",", jsonEscape(name).c_str(),
                        jsonEscape(state).c_str(), jsonEscape(uptime).c_str(), static_cast<size_t>(u), rec->restarts);
        FW_DEBUG(10, "getStats() from analyzer '%s': state=%s(%d), reason='%s'\n", name.c_str(), state,
                 static_cast<int>(rec->state), reason);
        // An analyzer's rates are per statistics period: the ranges are one,
        // two and ten periods.
        const int period = settings::statsPeriodSeconds();
        const int ranges[3] = {period, 2 * period, 10 * period};
        for (int i = 0; i < 3; ++i)
            quex_str_append(&statsText_, 0, "%s{\"avg\":%.2f,\"min\":%.2f,\"max\":%.2f,\"range\":%d}", i ? "," : "",
                            static_cast<double>(rec->fps_avg[i]), static_cast<double>(rec->fps_min[i]),
                            static_cast<double>(rec->fps_max[i]), ranges[i]);
        quex_str_append(&statsText_, 0, "],\"avg_latency_us\":%zu,\"eps\":%.2f,\"metadata_bps\":%.2f,\"reason\":\"%s\"}",
                        static_cast<size_t>(rec->avg_latency_us),
                        static_cast<double>(static_cast<float>(events) / static_cast<float>(period)),
                        static_cast<double>(static_cast<float>(metadataBits) / static_cast<float>(period)),
                        jsonEscape(reason).c_str());

        const struct {
            const char* format;
            double value;
        } metrics[] = {
            {"vae_frames_req_%s", static_cast<double>(rec->frames_req)},
            {"vae_frames_analyzed_%s", static_cast<double>(rec->frames_analyzed)},
            {"vae_frame_analyze_latency_%s", static_cast<double>(rec->avg_latency_us)},
            {"vae_meta_size_bps_%s", static_cast<double>(metadataBits) / period},
            {"vae_events_per_sec_%s", static_cast<double>(events) / period},
        };
        for (const auto& metric : metrics) {
            char metricName[64];
            snprintf(metricName, sizeof(metricName), metric.format, name.c_str());
            quex_stats_set_metric_double(1, labelNames, labelValues, metricName, metric.value);
        }
        __ao2_ref(rec, -1, "", __FILE_NAME__, __LINE__, __func__);
    }

    if (quex_str_strlen(statsText_) != 0)
        quex_str_append(&statsText_, 0, "}");
    quex_stats_insert_strings(objId_.c_str(), "STAT_VAE_STATS", quex_str_buffer(statsText_), nullptr);
    return vaeStats_;
}

Delay_Interval AnalyzerContainer::getAnalyzerLatency() {
    Time_Val sum(0, 0);
    Iterator it(this);
    while (Module* child = it.next())
        sum += static_cast<Analyzer*>(child)->curLatency;
    return Delay_Interval(sum.seconds(), sum.useconds());
}

Delay_Interval AnalyzerContainer::getLatency() { return latency_; }

namespace {

// The time stamp of a metadata element that names its frame: "pts" as
// "YYYYmmddHHMMSS.uuuuuu" in UTC. False when it has none.
bool metadataStamp(const quex_json* element, timeval* stamp) {
    const quex_json* ptsValue = quex_json_object_get(element, "pts");
    const char* ptsText = quex_json_typeof(ptsValue) == QUEX_JSON_STRING ? quex_json_string_get(ptsValue) : nullptr;
    struct tm parsed;
    memset(&parsed, 0, sizeof(parsed));
    const char* rest = ptsText ? strptime(ptsText, "%Y%m%d%H%M%S", &parsed) : nullptr;
    long micros = 0;
    if (!rest || sscanf(rest, ".%06ld", &micros) != 1)
        return false;
    *stamp = timeval{timegm(&parsed), micros};
    return true;
}

// What is left of a frame's metadata must be result metadata: elements
// without an integer "ver" and the "type" "result" are dropped with a warning.
void dropMalformedMetadata(MediaFrame& frame) {
    quex_json* data = frame.jsObjectsData;
    if (!data)
        return;
    auto wellFormed = [](const quex_json* element) {
        const char* type = quex_json_string_get(quex_json_object_get(element, "type"));
        return quex_json_typeof(quex_json_object_get(element, "ver")) == QUEX_JSON_INTEGER && type &&
               strcmp(type, "result") == 0;
    };
    auto warn = [](const quex_json* element) {
        char* text = quex_json_dump_string_format(element, QUEX_JSON_ENCODE_ANY);
        FW_WARNING("Skipped wrongly formed metadata with missing or unsupported 'type' and/or 'ver' attrs: %s\n",
                   text ? text : "");
        quex_json_free(text);
    };
    if (quex_json_is_array(data)) {
        for (size_t i = 0; i < quex_json_array_size(data);) {
            const quex_json* element = quex_json_array_get(data, i);
            if (wellFormed(element)) {
                ++i;
                continue;
            }
            warn(element);
            quex_json_array_remove(data, i);
        }
    } else if (!wellFormed(data)) {
        warn(data);
        quex_json_unref(data);
        frame.jsObjectsData = nullptr;
    }
}

} // namespace

void AnalyzerContainer::moveStampedMetadata(CPMediaFrame& frame) {
    FrameMap* records = frame->stream_num == MediaFrame::FULL     ? &frames_[0]
                        : frame->stream_num == MediaFrame::REVIEW ? &frames_[1]
                                                                  : nullptr;
    const bool single = !quex_json_is_array(frame->jsObjectsData);
    size_t index = 0;
    bool matched = false;
    timeval lastMatched{0, 0};
    while (frame->jsObjectsData) {
        quex_json* element = single ? frame->jsObjectsData : quex_json_array_get(frame->jsObjectsData, index);
        if (!element)
            break;
        timeval stamp;
        if (!metadataStamp(element, &stamp)) {
            if (single)
                break;
            ++index;
            continue;
        }
        FW_DEBUG(10, "PARSED pts: %ld.%06ld\n", static_cast<long>(stamp.tv_sec), static_cast<long>(stamp.tv_usec));
        auto found = records ? records->find(stamp) : FrameMap::iterator();
        if (!records || found == records->end()) {
            FW_DEBUG(10, "NOT FOUND pts in frames: %ld.%06ld\n", static_cast<long>(stamp.tv_sec),
                     static_cast<long>(stamp.tv_usec));
            if (single)
                break;
            ++index;
            continue;
        }
        numProcessingFrames_.fetch_sub(1);
        MediaFrame& record = *found->second;
        if (record.status == MediaFrame::STATUS_NONE)
            record.status = MediaFrame::STATUS_PROCESSED;
        FW_DEBUG(10, "FOUND pts in frames: %ld.%06ld\n", static_cast<long>(stamp.tv_sec),
                 static_cast<long>(stamp.tv_usec));
        if (!record.jsObjectsData)
            record.jsObjectsData = quex_json_array_create();
        quex_json_array_append(record.jsObjectsData, quex_json_ref(element));
        matched = true;
        lastMatched = stamp;
        if (single) {
            quex_json_unref(frame->jsObjectsData);
            frame->jsObjectsData = nullptr;
        } else {
            quex_json_array_remove(frame->jsObjectsData, index);
        }
    }
    // The records before the last one matched will get no result of their
    // own any more.
    if (matched && records) {
        for (auto& entry : *records) {
            if (!TimevalSort()(entry.first, lastMatched))
                break;
            if (entry.second->status == MediaFrame::STATUS_NONE)
                entry.second->status = MediaFrame::STATUS_PROCESSED;
        }
    }
}

void AnalyzerContainer::processObjectsData(CPMediaFrame& frame) {
    MutexGuard guard(framesLock_);
    FW_DEBUG(10, "processingMode_=%d\n", static_cast<int>(processingMode_));
    if (processingMode_ == 0) {
        if (frame->status == MediaFrame::STATUS_NONE)
            frame->status = MediaFrame::STATUS_PROCESSED;
    } else {
        if (!frame->jsObjectsData) {
            FW_DEBUG(10, "[%ld.%06ld] objectsData empty\n", static_cast<long>(frame->pts.tv_sec),
                     static_cast<long>(frame->pts.tv_usec));
            return;
        }
        moveStampedMetadata(frame);
    }
    dropMalformedMetadata(*frame);
}

} // namespace ostravine
