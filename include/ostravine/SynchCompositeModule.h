// The thread-less variant of CompositeModule.
//
// It owns no thread: start() runs CompositeModule::init() in the caller's
// thread (starting the children), stop() runs CompositeModule::destroy()
// there (stopping and joining them), join() and detach() do nothing, and a
// pushed frame is processed at once in the pushing thread and its result
// offered to the ready children right away.
//
// Layout is CompositeModule's (no field added); the virtual-operation order
// is CompositeModule's and is part of the engine interface.
#ifndef OSTRAVINE_SYNCH_COMPOSITE_MODULE_H
#define OSTRAVINE_SYNCH_COMPOSITE_MODULE_H

#include <string>

#include "CompositeModule.h"
#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API SynchCompositeModule : public CompositeModule {
public:
    explicit SynchCompositeModule(const std::string& name);
    // `parent` is borrowed (may be null).
    SynchCompositeModule(Module* parent, const std::string& name, const std::string& dlPath);
    ~SynchCompositeModule() override;

    // Runs CompositeModule::init() directly (not an override) in the caller.
    void start() override;
    void join() override;
    void detach() override;
    // Never run by the framework; logs an error.
    void execute() override;
    // Runs CompositeModule::destroy() directly in the calling thread.
    void stop() override;
    // Processes the frame (taken by reference) at once and advances the
    // result to the ready children.
    void pushFrame(CPMediaFrame& frame) override;
    bool isReady(CPMediaFrame& frame) override;
    void setThreadName(const std::string& name) override;
};

} // namespace ostravine

#endif
