// The child list of a CompositeModule: a doubly linked list of borrowed
// Module pointers, in the order of append, with its own count of entries.
//
// The list does not own the modules, only its nodes. Changes and walks are
// made under the owning composite's child lock; count() may be read from any
// thread without it (the count is read and written atomically).
//
// A walk pins the node it stands on (pin/unpin). Removing a pinned entry only
// marks it gone and leaves it linked, so that the walk can still step on from
// it; the last walk to leave it unlinks and frees it. A module added twice may
// therefore leave its parent in the middle of a walk.
//
// Defined here so that engine libraries compile it in. Layout is part of the
// engine interface: first, last, count (three machine words).
#ifndef OSTRAVINE_CHILD_LIST_H
#define OSTRAVINE_CHILD_LIST_H

#include <cstddef>

namespace ostravine {

class Module;

class ChildList {
public:
    struct Link {
        Link* next;
        Link* prev;
    };
    struct Node : Link {
        Module* module;
        // Walks standing on this node, and whether its entry was removed
        // meanwhile (then it is skipped and freed by the last walk to leave).
        unsigned pins = 0;
        bool removed = false;
    };

    ChildList() : head_{&head_, &head_}, count_(0) {}
    ~ChildList() { clear(); }
    ChildList(const ChildList&) = delete;
    ChildList& operator=(const ChildList&) = delete;

    void append(Module* module) {
        Node* node = new Node;
        node->module = module;
        node->next = &head_;
        node->prev = head_.prev;
        head_.prev->next = node;
        head_.prev = node;
        __atomic_store_n(&count_, count_ + 1, __ATOMIC_RELEASE);
    }

    // Erases every entry equal to `module`; returns how many went.
    size_t removeAll(Module* module) {
        size_t removed = 0;
        Link* link = head_.next;
        while (link != &head_) {
            Link* next = link->next;
            Node* node = static_cast<Node*>(link);
            if (!node->removed && node->module == module) {
                node->removed = true;
                if (node->pins == 0)
                    unlink(node);
                ++removed;
            }
            link = next;
        }
        if (removed)
            __atomic_store_n(&count_, count_ - removed, __ATOMIC_RELEASE);
        return removed;
    }

    void clear() {
        Link* link = head_.next;
        while (link != &head_) {
            Link* next = link->next;
            delete static_cast<Node*>(link);
            link = next;
        }
        head_.next = head_.prev = &head_;
        __atomic_store_n(&count_, 0, __ATOMIC_RELEASE);
    }

    size_t count() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE); }
    // Walking: from first() up to end(), following Link::next; entries marked
    // removed are to be skipped. A walk pins the node it stands on (not end())
    // and unpins it when it steps off.
    Link* first() { return head_.next; }
    Link* end() { return &head_; }
    static bool isRemoved(const Link* link) { return static_cast<const Node*>(link)->removed; }
    void pin(Link* link) {
        if (link != &head_)
            ++static_cast<Node*>(link)->pins;
    }
    void unpin(Link* link) {
        if (link == &head_)
            return;
        Node* node = static_cast<Node*>(link);
        if (--node->pins == 0 && node->removed)
            unlink(node);
    }

private:
    void unlink(Node* node) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        delete node;
    }

    Link head_;
    size_t count_;
};

} // namespace ostravine

#endif
