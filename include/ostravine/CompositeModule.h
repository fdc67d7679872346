// A Module with children.
//
// Its thread processes each frame from its queue and then offers the result
// to every child that is ready for it (advance). Starting a composite starts
// its children on its own thread; its destroy stops and joins them. The
// composite does not own its children: it neither creates nor deletes them.
//
// childLock_ (recursive) guards the child list and is held for whole walks
// (Iterator); the walking thread may add or remove children meanwhile, other
// threads wait for the walk to end. A child's init must not change its
// parent's children. addChild/removeChild may be called from any thread;
// advance runs on the composite's thread (or the pusher's, thread-less).
//
// Layout and virtual-operation order are part of the engine interface:
// slots 0-15 as Module, then 16 advance.
#ifndef OSTRAVINE_COMPOSITE_MODULE_H
#define OSTRAVINE_COMPOSITE_MODULE_H

#include <cstdint>
#include <string>

#include "ChildList.h"
#include "Module.h"
#include "Mutex.h"
#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API CompositeModule : public Module, private ChildList {
public:
    // Walks the children in list order under the owner's child lock, which
    // it holds for its whole life. The owner is borrowed and must outlive it.
    class OSTRAVINE_API Iterator {
    public:
        explicit Iterator(CompositeModule* owner);
        ~Iterator();
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;
        // The next child (borrowed), then null. Removing the child just
        // returned is safe: the iterator has already moved past it.
        Module* next();

    private:
        ChildList::Link* node_;
        CompositeModule* owner_;
    };

    explicit CompositeModule(const std::string& name);
    CompositeModule(Module* parent, const std::string& name, const std::string& dlPath);
    // Releases the list entries, not the children.
    ~CompositeModule() override;

    void execute() override;
    // Starts the children, then Module::init.
    void init() override;
    // Stops and joins the children, then Module::destroy.
    void destroy() override;
    // `child` is borrowed; no test for null or duplicates.
    void addChild(Module* child) override;
    // Erases every entry equal to `child`.
    void removeChild(Module* child) override;
    // Offers the frame (taken by reference) to every ready child; returns
    // how many took it.
    virtual int32_t advance(CPMediaFrame& frame);

    // Number of children; read without the lock.
    size_t childrenCount() const { return ChildList::count(); }

protected:
    Mutex childLock_;

    friend class Iterator;
    friend struct LayoutProbe;
};

} // namespace ostravine

#endif
