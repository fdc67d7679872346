// Module: the bounded frame queue, the frame loop and the engine-library hooks.
#include "Module.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>

#include <stdexcept>
#include <utility>

#include "FwLog.h"

namespace ostravine {

namespace {

typedef int (*InitHook)(void** ctx);
typedef CPMediaFrame (*ProcessHook)(CPMediaFrame& frame, void* ctx, int* status);
typedef int (*DestroyHook)(void** ctx);

// Seconds between two queue warnings of one module must exceed this.
constexpr time_t kWarnQuietSeconds = 2;

} // namespace

Mutex Module::dl_mutex(false);
time_t (*Module::warnClock)(time_t*) = &::time;

Module::Module(const std::string& name) : Module(nullptr, name, std::string()) {}

Module::Module(Module* parent, const std::string& name, const std::string& dlPath)
    : parent_(parent),
      stopFlag_(false),
      maxQueueSize_(kDefaultMaxQueueSize),
      dlPath_(dlPath),
      name_(name),
      dlContext_(nullptr),
      dlHandle_(nullptr),
      lastWarnTime_(0) {}

Module::~Module() {}

bool Module::isStopped() const { return __atomic_load_n(&stopFlag_, __ATOMIC_ACQUIRE); }

void Module::maxQueueSize(unsigned limit) {
    MutexGuard guard(queueCond_);
    maxQueueSize_ = limit;
}

size_t Module::queueSize() {
    MutexGuard guard(queueCond_);
    return frameQueue_.size();
}

void Module::stop() {
    MutexGuard guard(queueCond_);
    __atomic_store_n(&stopFlag_, true, __ATOMIC_RELEASE);
    queueCond_.signal();
}

void Module::pushFrame(CPMediaFrame& frame) {
    // The node is allocated under the lock on purpose: made beforehand, the
    // producer's allocations race the module thread's frees in the heap and
    // the queue runs empty more often, which made the hop several times
    // slower in the framework benchmark.
    MutexGuard guard(queueCond_);
    // Only a pop that found the queue empty waits, so only the first frame
    // into an empty queue has anyone to wake.
    const bool wasEmpty = frameQueue_.empty();
    frameQueue_.push_back(frame);
    if (wasEmpty)
        queueCond_.signal();
}

bool Module::isReady(CPMediaFrame&) {
    MutexGuard guard(queueCond_);
    size_t queued = frameQueue_.size();
    unsigned limit = maxQueueSize_;
    time_t now = warnClock(nullptr);
    if (queued > limit) {
        if (now - lastWarnTime_ <= kWarnQuietSeconds)
            return false;
        if (limit == 1)
            FW_WARNING("CRT-0034 (%s): Media queue size(%d) is reached limit (%d). Next frame may be skipped\n",
                       name_.c_str(), static_cast<int>(queued), static_cast<int>(limit));
        else
            FW_ERROR("CRT-0034 (%s): Media queue size(%d) is reached limit (%d). Next frame may be skipped\n",
                     name_.c_str(), static_cast<int>(queued), static_cast<int>(limit));
        lastWarnTime_ = now;
        return false;
    }
    if (limit > 2 && queued >= limit / 2 && now - lastWarnTime_ > kWarnQuietSeconds) {
        FW_WARNING("CRT-0035 (%s): Media queue size exceeds 50%% of max size (%d)\n", name_.c_str(),
                   static_cast<int>(limit));
        lastWarnTime_ = now;
    }
    return true;
}

CPMediaFrame Module::popFrame() {
    // The queue lock is recursive and sleeps at once when taken, so every
    // moment the module's thread holds it may put a producer to sleep. Only
    // the oldest node is unlinked under it; the node is freed, and the
    // emptied handle destroyed, after the lock is let go.
    std::list<CPMediaFrame> taken;
    {
        MutexGuard guard(queueCond_);
        if (frameQueue_.empty()) {
            if (isStopped())
                throw std::logic_error("Stop flag is changed");
            // A wake-up without a frame is not an end: only a stop is.
            while (frameQueue_.empty() && !isStopped())
                queueCond_.wait();
            if (frameQueue_.empty())
                throw std::logic_error("Queue is empty");
        }
        taken.splice(taken.end(), frameQueue_, frameQueue_.begin());
    }
    return std::move(taken.front());
}

void Module::clearFrameQueue() {
    MutexGuard guard(queueCond_);
    frameQueue_.clear();
}

void Module::addChild(Module*) { FW_ERROR("CRT-0022 Pure virtual function call\n"); }

void Module::removeChild(Module*) { FW_ERROR("CRT-0022 Pure virtual function call\n"); }

void Module::setRestart() {}

CPMediaFrame Module::processFrame(CPMediaFrame& frame, int* status) {
    if (!dlHandle_) {
        *status = 1;
        return frame;
    }
    void* symbol = dlsym(dlHandle_, "process");
    if (!symbol) {
        FW_ERROR("CRT-0023 (%s): No symbol \"CPMediaFrame process(CPMediaFrame&, void*, int*)\" in dl %s\n",
                 name_.c_str(), dlPath_.c_str());
        *status = 1;
        return frame;
    }
    CPMediaFrame copy(frame);
    return reinterpret_cast<ProcessHook>(symbol)(copy, dlContext_, status);
}

void Module::setThreadName(const std::string& name) { prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }

void Module::execute() {
    FW_DEBUG(10, "(%s): started (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
    try {
        while (!isStopped()) {
            int status = 0;
            CPMediaFrame frame = popFrame();
            CPMediaFrame result = processFrame(frame, &status);
            if (status < 0) {
                if (parent_) {
                    FW_ERROR("Removing \"%s\" module (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
                    parent_->removeChild(this);
                }
                break;
            }
        }
    } catch (const std::logic_error&) {
    }
    FW_DEBUG(10, "(%s): Done (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
}

void Module::init() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    if (dlPath_.empty())
        return;
    dlHandle_ = loadLibrary(dlPath_, RTLD_LAZY);
    if (!dlHandle_) {
        const char* reason = dlerror();
        FW_ERROR("CRT-0020 (%s): Failed to load dynamic library %s: %s\n", name_.c_str(), dlPath_.c_str(),
                 reason ? reason : "");
        return;
    }
    void* symbol = dlsym(dlHandle_, "init");
    if (!symbol) {
        FW_DEBUG(10, "(%s): No symbol \"int init(void **)\" in dl %s\n", name_.c_str(), dlPath_.c_str());
        return;
    }
    if (reinterpret_cast<InitHook>(symbol)(&dlContext_) < 0)
        FW_ERROR("CRT-0021 (%s): Failed to init %s module\n", name_.c_str(), dlPath_.c_str());
}

void Module::destroy() {
    if (dlPath_.empty())
        return;
    FW_DEBUG(10, "(%s): Destroy and unload: %s\n", name_.c_str(), dlPath_.c_str());
    if (!dlHandle_)
        return;
    void* symbol = dlsym(dlHandle_, "destroy");
    if (!symbol) {
        FW_DEBUG(10, "(%s): No symbol \"int destroy(void **)\" in dl %s\n", name_.c_str(), dlPath_.c_str());
        return;
    }
    reinterpret_cast<DestroyHook>(symbol)(&dlContext_);
}

void* Module::loadLibrary(const std::string& path, int flags) {
    MutexGuard guard(dl_mutex);
    return dlopen(path.c_str(), flags);
}

void Module::closeLibrary(void* handle) {
    if (!handle)
        return;
    MutexGuard guard(dl_mutex);
    dlclose(handle);
}

} // namespace ostravine
