// torvane: the module entry. The face of the analytics module toward the host.
//
// It holds the module record through which the host loads and unloads the
// library, the load and unload steps (discovery thread, Watchlists
// Replicator, the "Analytics" frame processor), the discovery wait that keeps
// the module idle until the engines have been discovered, and the callbacks
// the host calls per camera channel. A channel's context is made at init; it
// owns the channel's AnalyzerContainer (made on the first FULL or REVIEW
// frame), a copy of the channel name and, when one could be opened, a
// private descriptor for the pan-tilt-zoom lock test; it borrows the
// channel's configuration section from the host.
//
// Threads: load and unload run on the host's loader thread, the discovery
// wait on its own thread, the frame-processor callbacks on the host's frame
// thread(s), one channel at a time per context. The two process-wide flags
// are atomic; nothing else is shared between channels.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "Analyzer.h"
#include "AnalyzerContainer.h"
#include "FwLog.h"
#include "MediaFrame.h"
#include "ThreadException.h"
#include "quex/config.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/module.h"
#include "quex/threads.h"
#include "watchlists_replicator.h"

using ostravine::AnalyzerContainer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

namespace {

int load_module();
int reload_module();
int unload_module();
int analytics_init(quex_channel*, quex_category* cfg, const char* name, void*, void** priv);
quex_frame* analytics_process(void* priv, quex_frame* frame);
int analytics_nop(void*);
int analytics_destroy(void* priv);
void analytics_attached(void* priv);
void analytics_detached(void* priv, void*, int flag);

} // namespace

extern "C" {
__attribute__((visibility("default"))) quex_frameprocessor_interface iface = {
    "Analytics",     -1, 0, analytics_init, analytics_process, analytics_nop, analytics_destroy, analytics_attached,
    analytics_detached, nullptr,
};
}

namespace {

quex_module_info module_info = {
    nullptr,        load_module, reload_module, unload_module, "torvane", "Analytics", 2, QUEX_BUILDOPT_SUM, 40,
    "extconfig",    nullptr,     nullptr,       nullptr,       nullptr,   nullptr,     nullptr, 2,
};

__attribute__((constructor)) void register_module() { quex_module_register(&module_info); }
__attribute__((destructor)) void unregister_module() { quex_module_unregister(&module_info); }

// ---- discovery wait ----

const pthread_t k_no_thread = static_cast<pthread_t>(-1);

pthread_t discovery_thread = k_no_thread;
std::atomic<unsigned> discovery_stop{0};
std::atomic<unsigned> vae_discovered{0};

// The discovery thread sleeps on this between two looks at the marker, so
// that unload wakes it at once.
std::mutex discovery_mutex;
std::condition_variable discovery_wake;

// TORVANE_DISCOVERY_POLL_MS: milliseconds between two looks at the discovery
// marker, read once; default 2000.
std::chrono::milliseconds discoveryPoll() {
    static const std::chrono::milliseconds poll = [] {
        const char* value = getenv("TORVANE_DISCOVERY_POLL_MS");
        char* end = nullptr;
        long ms = value && *value ? strtol(value, &end, 10) : -1;
        if (ms <= 0 || (end && *end))
            ms = 2000;
        return std::chrono::milliseconds(ms);
    }();
    return poll;
}

void* vae_discovery_waiting_thread(void*) {
    char marker[255];
    snprintf(marker, sizeof(marker), "%s/vae/.discovered", quex_config_QUEX_VAR_DIR);
    if (discovery_stop.load())
        return nullptr;
    struct stat st;
    while (stat(marker, &st) != 0) {
        FW_DEBUG(10, "VAE is still discovering...\n");
        {
            std::unique_lock<std::mutex> lock(discovery_mutex);
            discovery_wake.wait_for(lock, discoveryPoll(), [] { return discovery_stop.load() != 0; });
        }
        if (discovery_stop.load())
            return nullptr;
    }
    vae_discovered.fetch_add(1);
    FW_NOTICE("VAE discovered\n");
    return nullptr;
}

void stop_discovery() {
    if (discovery_thread == k_no_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(discovery_mutex);
        discovery_stop.fetch_add(1);
    }
    discovery_wake.notify_all();
    pthread_join(discovery_thread, nullptr);
    discovery_thread = k_no_thread;
}

// ---- load and unload ----

int load_module() {
    // A load after an unload starts a fresh discovery wait.
    discovery_stop.store(0);
    pthread_t thread;
    if (quex_pthread_create_stack(&thread, nullptr, vae_discovery_waiting_thread, nullptr, 0, __FILE_NAME__,
                                  "load_module", __LINE__, "vae_discovery_waiting_thread", nullptr) < 0) {
        FW_ERROR("Failed to create VAE discovery waiting thread\n");
        return 1;
    }
    discovery_thread = thread;

    if (quex_watchlists_replicator_init() != 0) {
        stop_discovery();
        return 1;
    }
    if (quex_frameprocessor_interface_register(&iface) == -1) {
        quex_watchlists_replicator_shutdown();
        stop_discovery();
        return 1;
    }
    return 0;
}

int reload_module() { return 0; }

int unload_module() {
    quex_watchlists_replicator_shutdown();
    quex_frameprocessor_interface_unregister(&iface);
    stop_discovery();
    return 0;
}

// ---- channels ----

struct ModuleContext {
    AnalyzerContainer* container = nullptr;
    quex_category* cfg = nullptr;
    std::string name;
    int ptz_lock_fd = -1;
    // The descriptor the lock is tested on: a private open file description
    // of ptz_lock_fd, so that releasing our test lock never releases a lock
    // the holder took through ptz_lock_fd itself; ptz_lock_fd when none
    // could be opened.
    int ptz_test_fd = -1;
    bool ptz_test_fd_owned = false;
};

bool isHexName(const char* name) {
    if (!name || !*name)
        return false;
    for (const char* p = name; *p; ++p)
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The number of PTZ_LOCK_FD: leading decimal digits with an optional sign;
// -1 for 0, for negative numbers, for numbers out of range and for no number.
int parsePtzLockFd(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno == EINVAL || errno == ERANGE || end == text)
        return -1;
    if (value <= 0 || value > INT_MAX)
        return -1;
    return static_cast<int>(value);
}

int openPrivateDescription(int fd) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int analytics_init(quex_channel*, quex_category* cfg, const char* name, void*, void** priv) {
    if (!isHexName(name)) {
        FW_ERROR("Channel name '%s' is not a hexadecimal object id\n", name ? name : "(null)");
        return -1;
    }
    ModuleContext* ctx = nullptr;
    try {
        ctx = new ModuleContext;
        ctx->cfg = cfg;
        ctx->name = name;
    } catch (const std::bad_alloc&) {
        delete ctx;
        FW_ERROR("Request memory for mctx fail\n");
        return -1;
    }
    if (const char* value = quex_variable_find(cfg, "PTZ_LOCK_FD"))
        ctx->ptz_lock_fd = parsePtzLockFd(value);
    if (ctx->ptz_lock_fd != -1) {
        ctx->ptz_test_fd = openPrivateDescription(ctx->ptz_lock_fd);
        ctx->ptz_test_fd_owned = ctx->ptz_test_fd >= 0;
        if (!ctx->ptz_test_fd_owned)
            ctx->ptz_test_fd = ctx->ptz_lock_fd;
    }
    *priv = ctx;
    return 0;
}

// True when the camera is moving: the PTZ lock is held by someone else.
bool ptzLocked(ModuleContext* ctx) {
    if (flock(ctx->ptz_test_fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    if (flock(ctx->ptz_test_fd, LOCK_UN) == -1)
        FW_ERROR("flock() failed: %s\n", ostravine::last_error_message()->c_str());
    return false;
}

quex_frame* processFrame(ModuleContext* ctx, quex_frame* frame) {
    if (vae_discovered.load() == 0)
        return frame;
    const int stream = quex_frame_get_streamnum(frame);
    if (quex_debug_enabled(10, "torvane", __FILE_NAME__)) {
        const timeval pts = quex_frame_get_pts(frame);
        timeval now;
        gettimeofday(&now, nullptr);
        FW_LOG(QUEX_LOG_DEBUG, "%6s: frame->pts: %ld.%06ld, now: %ld.%06ld\n", MediaFrame::streamText(stream),
               static_cast<long>(pts.tv_sec), static_cast<long>(pts.tv_usec), static_cast<long>(now.tv_sec),
               static_cast<long>(now.tv_usec));
    }
    if (quex_frame_get_type(frame) == QUEX_FRAME_TYPE_AUDIO || (stream != MediaFrame::FULL && stream != MediaFrame::REVIEW))
        return frame;

    CPMediaFrame handle(new MediaFrame(frame, 1));

    if (!ctx->container) {
        if (!quex_get_channel())
            return frame;
        try {
            ctx->container = new AnalyzerContainer(ctx->cfg, ctx->name.c_str());
        } catch (const std::bad_alloc&) {
            FW_ERROR("Request memory for AC fail\n");
            return frame;
        }
        try {
            ctx->container->start();
        } catch (const ostravine::ThreadException&) {
            delete ctx->container;
            ctx->container = nullptr;
            return frame;
        }
    }

    AnalyzerContainer* container = ctx->container;
    if (container->isReady(handle)) {
        if (ctx->ptz_lock_fd != -1 && ptzLocked(ctx)) {
            FW_NOTICE("PTZ locked. Frame skipped (%ld.%06ld)\n", static_cast<long>(handle->pts.tv_sec),
                      static_cast<long>(handle->pts.tv_usec));
            handle->status = MediaFrame::STATUS_SKIPPED;
        }
    } else {
        handle->status = MediaFrame::STATUS_SKIPPED;
    }
    container->pushFrame(handle);
    return container->getReadyFrame(static_cast<MediaFrame::STREAM_NUM>(stream));
}

quex_frame* analytics_process(void* priv, quex_frame* frame) {
    try {
        return processFrame(static_cast<ModuleContext*>(priv), frame);
    } catch (const std::exception& e) {
        FW_ERROR("Frame handed back untouched: %s\n", e.what());
    } catch (...) {
        FW_ERROR("Frame handed back untouched: unknown exception\n");
    }
    return frame;
}

int analytics_nop(void*) { return 0; }

int analytics_destroy(void* priv) {
    if (!priv)
        return 0;
    auto* ctx = static_cast<ModuleContext*>(priv);
    if (ctx->container) {
        try {
            ctx->container->stop();
            try {
                ctx->container->join();
            } catch (const ostravine::ThreadException&) {
            }
        } catch (const ostravine::ThreadException&) {
        }
        try {
            AnalyzerContainer::release(ctx->container);
        } catch (...) {
        }
        ctx->container = nullptr;
    }
    if (ctx->ptz_test_fd_owned)
        close(ctx->ptz_test_fd);
    delete ctx;
    return 0;
}

void analytics_attached(void* priv) {
    const auto* ctx = static_cast<const ModuleContext*>(priv);
    FW_DEBUG(1, "[%s] Analytics attached!\n", ctx ? ctx->name.c_str() : "");
}

void analytics_detached(void* priv, void*, int flag) {
    const auto* ctx = static_cast<const ModuleContext*>(priv);
    if (flag)
        FW_WARNING("[%s] Oups, analytics has been detached!\n", ctx ? ctx->name.c_str() : "");
}

} // namespace

extern "C" __attribute__((visibility("default"))) quex_module* __internal_analytics_self() { return module_info.self; }
