// CompositeModule: children, forwarding to ready children, subtree start/stop.
#include "CompositeModule.h"

#include <stdexcept>
#include <vector>

#include "FwLog.h"

namespace ostravine {

// The iterator keeps a pin on node_ so that a removal during the walk (also
// of a child that stands in the list twice) leaves node_ in place.
CompositeModule::Iterator::Iterator(CompositeModule* owner) : node_(nullptr), owner_(owner) {
    owner_->childLock_.lock();
    node_ = owner_->first();
    owner_->pin(node_);
}

CompositeModule::Iterator::~Iterator() {
    owner_->unpin(node_);
    owner_->childLock_.unlock();
}

Module* CompositeModule::Iterator::next() {
    while (node_ != owner_->end()) {
        const bool live = !ChildList::isRemoved(node_);
        Module* child = static_cast<ChildList::Node*>(node_)->module;
        ChildList::Link* from = node_;
        node_ = node_->next;
        owner_->pin(node_);
        owner_->unpin(from);
        if (live)
            return child;
    }
    return nullptr;
}

CompositeModule::CompositeModule(const std::string& name) : Module(name), childLock_(false) {}

CompositeModule::CompositeModule(Module* parent, const std::string& name, const std::string& dlPath)
    : Module(parent, name, dlPath), childLock_(false) {}

CompositeModule::~CompositeModule() {}

void CompositeModule::addChild(Module* child) {
    MutexGuard guard(childLock_);
    append(child);
}

void CompositeModule::removeChild(Module* child) {
    MutexGuard guard(childLock_);
    removeAll(child);
}

int32_t CompositeModule::advance(CPMediaFrame& frame) {
    int32_t taken = 0;
    Iterator children(this);
    while (Module* child = children.next()) {
        if (child->isReady(frame)) {
            child->pushFrame(frame);
            ++taken;
        }
    }
    return taken;
}

void CompositeModule::execute() {
    FW_DEBUG(10, "(%s): started (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
    try {
        while (!isStopped()) {
            int status = 0;
            CPMediaFrame frame = popFrame();
            CPMediaFrame result = processFrame(frame, &status);
            if (status < 0) {
                FW_NOTICE("Removing \"%s\" module.\n", name_.c_str());
                if (parent_)
                    parent_->removeChild(this);
                break;
            }
            advance(result);
        }
    } catch (const std::logic_error&) {
    }
    FW_DEBUG(10, "(%s): Done (%p)\n", name_.c_str(), reinterpret_cast<void*>(pthread_self()));
}

void CompositeModule::init() {
    Iterator children(this);
    int position = 0;
    while (Module* child = children.next()) {
        ++position;
        FW_DEBUG(10, "(%s): Try to start %d child (\"%s\")\n", name_.c_str(), position, child->name().c_str());
        try {
            child->start();
        } catch (const ThreadException& e) {
            FW_WARNING("%s\n", e.what());
        }
    }
    Module::init();
}

void CompositeModule::destroy() {
    // Stopping and joining run outside the child lock: a child that leaves
    // its parent on its way out takes that lock, and joining it while holding
    // the lock would wait forever.
    std::vector<Module*> children;
    {
        Iterator walk(this);
        while (Module* child = walk.next())
            children.push_back(child);
    }
    int position = 0;
    for (Module* child : children) {
        ++position;
        FW_DEBUG(10, "(%s): Sending stop signals for %d child (\"%s\")\n", name_.c_str(), position,
                 child->name().c_str());
        child->stop();
        try {
            child->join();
        } catch (const ThreadException& e) {
            FW_WARNING("%s\n", e.what());
        }
    }
    Module::destroy();
}

} // namespace ostravine
