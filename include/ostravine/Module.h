// A node of the processing tree: a Thread with a name, a parent, a stop flag
// and a bounded queue of frame handles.
//
// Its thread takes frames from the queue one by one and runs each through
// processFrame. Without an engine library a frame is forwarded unchanged
// (status 1); with one (a path given at construction) the module loads the
// library on its own thread and calls the library's hooks "init", "process"
// and "destroy". Producers ask isReady before pushFrame; isReady refuses
// frames while the queue is over its limit.
//
// The module does not own its parent. Queued handles are the module's shares
// and are released by clearFrameQueue or the destructor. Producers on any
// thread call isReady and pushFrame; stop may come from any thread; popFrame
// and the hooks run on the module's own thread. Engine libraries are never
// closed by the framework.
//
// Layout and virtual-operation order are part of the engine interface:
// slots 0-7 as Thread, then 8 stop, 9 pushFrame, 10 isReady, 11 addChild,
// 12 removeChild, 13 setRestart, 14 processFrame, 15 setThreadName.
#ifndef OSTRAVINE_MODULE_H
#define OSTRAVINE_MODULE_H

#include <ctime>
#include <list>
#include <string>

#include "Cond.h"
#include "MediaFrame.h"
#include "Mutex.h"
#include "OstravineApi.h"
#include "Thread.h"

namespace ostravine {

class OSTRAVINE_API Module : public Thread {
public:
    static constexpr unsigned kDefaultMaxQueueSize = 60;

    // Names are copied.
    explicit Module(const std::string& name);
    // `parent` is borrowed (may be null); an empty dlPath means no library.
    Module(Module* parent, const std::string& name, const std::string& dlPath);
    // Releases the queued handles; neither stops nor joins the thread.
    ~Module() override;

    void execute() override;
    void init() override;
    void destroy() override;

    // Sets the stop flag and wakes the queue; does not wait for the thread.
    virtual void stop();
    // Queues a copy of the handle (taken by reference); never refuses.
    virtual void pushFrame(CPMediaFrame& frame);
    // Queue admission; the frame (taken by reference) is not looked at.
    virtual bool isReady(CPMediaFrame& frame);
    // A plain module has no children: both log CRT-0022.
    virtual void addChild(Module* child);
    virtual void removeChild(Module* child);
    virtual void setRestart();
    // `frame` is taken by reference; returns a new handle, `*status` set to
    // the processing status.
    virtual CPMediaFrame processFrame(CPMediaFrame& frame, int* status);
    // Names the calling thread (the system keeps 15 characters).
    virtual void setThreadName(const std::string& name);

    Module* parent() { return parent_; }
    bool isStopped() const;
    // Address of the stop flag, valid for the module's life.
    const bool* getStopFlagPtr() const { return &stopFlag_; }
    // References valid for the module's life (until the id is changed).
    const std::string& name() const { return name_; }
    const std::string& id() const { return id_; }
    void id(const std::string& value) { id_ = value; }
    void* dlh() { return dlHandle_; }
    const std::string& dlPath() const { return dlPath_; }

    unsigned maxQueueSize() const { return maxQueueSize_; }
    void maxQueueSize(unsigned limit);
    // Number of queued frames, read under the queue lock.
    size_t queueSize();

    // Takes the oldest queued frame, waiting while the queue is empty.
    // Throws std::logic_error "Stop flag is changed" when the queue is empty
    // and the module already stopped, "Queue is empty" when it is stopped
    // while waiting.
    CPMediaFrame popFrame();
    void clearFrameQueue();

    // dlopen/dlclose under dl_mutex. The handle is the caller's.
    static void* loadLibrary(const std::string& path, int flags);
    static void closeLibrary(void* handle);

    // Serialises opening and closing of engine libraries; lives from library
    // load to process exit.
    static Mutex dl_mutex;

    // Clock of the queue warnings, `time` by default. Tests replace it to
    // step through the warning interval; set it only while no module runs.
    static time_t (*warnClock)(time_t*);

protected:
    Module* parent_;
    bool stopFlag_;
    Cond queueCond_;
    unsigned maxQueueSize_;
    std::list<CPMediaFrame> frameQueue_;
    std::string dlPath_;
    std::string name_;
    void* dlContext_;
    std::string id_;
    void* dlHandle_;
    time_t lastWarnTime_;

    friend struct LayoutProbe;
};

} // namespace ostravine

#endif
