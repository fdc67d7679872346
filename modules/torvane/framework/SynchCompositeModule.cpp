// SynchCompositeModule: a composite that processes and forwards frames in the
// pushing thread.
#include "SynchCompositeModule.h"

#include <stdexcept>

#include "FwLog.h"

namespace ostravine {

// Does the module's work inside the caller's pushFrame(): the result of processFrame() goes
// straight to advance(), with no queue or thread in between. For that reason start() and stop()
// run the composite's init and destroy steps on the calling thread, and join() and detach() have
// nothing to act on.
SynchCompositeModule::SynchCompositeModule(const std::string& name) : CompositeModule(name) {}

SynchCompositeModule::SynchCompositeModule(Module* parent, const std::string& name, const std::string& dlPath)
    : CompositeModule(parent, name, dlPath) {}

SynchCompositeModule::~SynchCompositeModule() {}

void SynchCompositeModule::start() {
    FW_DEBUG(10, "(%s): started (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
    CompositeModule::init();
}

void SynchCompositeModule::join() {}

void SynchCompositeModule::detach() {}

void SynchCompositeModule::execute() { FW_ERROR("SynchCompositeModule::execute() unimplemented\n"); }

void SynchCompositeModule::stop() { CompositeModule::destroy(); }

void SynchCompositeModule::pushFrame(CPMediaFrame& frame) {
    int status = 0;
    try {
        CPMediaFrame result = processFrame(frame, &status);
        // Only a negative status stops the frame before advance(); zero or a positive status lets
        // the result go on.
        if (status < 0) {
            FW_NOTICE("Removing \"%s\" module.\n", name_.c_str());
            if (parent_)
                parent_->removeChild(this);
            return;
        }
        advance(result);
    } catch (const std::logic_error&) {
    }
}

bool SynchCompositeModule::isReady(CPMediaFrame&) { return true; }

void SynchCompositeModule::setThreadName(const std::string&) {}

} // namespace ostravine
