// The thread-less variant of Module.
//
// It owns no thread: start() runs init() in the caller's thread, stop() runs
// destroy() there, join() and detach() do nothing, and a pushed frame is
// processed at once in the pushing thread (the result is dropped). Frames
// pushed from several threads are processed concurrently. Exceptions from
// processing reach the caller of pushFrame.
//
// Layout is Module's (no field added); the virtual-operation order is
// Module's and is part of the engine interface.
#ifndef OSTRAVINE_SYNCH_MODULE_H
#define OSTRAVINE_SYNCH_MODULE_H

#include <string>

#include "Module.h"
#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API SynchModule : public Module {
public:
    explicit SynchModule(const std::string& name);
    // `parent` is borrowed (may be null).
    SynchModule(Module* parent, const std::string& name, const std::string& dlPath);
    ~SynchModule() override;

    // Runs init() (through the virtual slot) in the calling thread.
    void start() override;
    void join() override;
    void detach() override;
    // Never run by the framework; logs an error.
    void execute() override;
    // Runs destroy() (through the virtual slot) in the calling thread.
    void stop() override;
    // Processes the frame (taken by reference) at once and drops the result.
    void pushFrame(CPMediaFrame& frame) override;
    bool isReady(CPMediaFrame& frame) override;
    void setThreadName(const std::string& name) override;
};

} // namespace ostravine

#endif
