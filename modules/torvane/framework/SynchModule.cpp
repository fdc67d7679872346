// SynchModule: a module that processes frames in the pushing thread.
#include "SynchModule.h"

#include "FwLog.h"

namespace ostravine {

// Processes the frame on the pusher's thread and drops what processFrame() returns, so nothing is
// forwarded and only the status counts. With no thread to do it, start() and stop() call init()
// and destroy() themselves.
SynchModule::SynchModule(const std::string& name) : Module(name) {}

SynchModule::SynchModule(Module* parent, const std::string& name, const std::string& dlPath)
    : Module(parent, name, dlPath) {}

SynchModule::~SynchModule() {}

void SynchModule::start() {
    FW_DEBUG(10, "(%s): started (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
    init();
}

void SynchModule::join() {}

void SynchModule::detach() {}

void SynchModule::execute() { FW_ERROR("SynchModule::execute() unimplemented\n"); }

void SynchModule::stop() { destroy(); }

void SynchModule::pushFrame(CPMediaFrame& frame) {
    int status = 0;
    processFrame(frame, &status);
    // The 1 that Module::processFrame() sets when no library is loaded does not remove the module.
    if (status < 0 && parent_) {
        FW_NOTICE("Removing \"%s\" module.\n", name_.c_str());
        parent_->removeChild(this);
    }
}

bool SynchModule::isReady(CPMediaFrame&) { return true; }

void SynchModule::setThreadName(const std::string&) {}

} // namespace ostravine
