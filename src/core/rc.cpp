#include "core/rc.hpp"

#include <vector>

namespace quelt {

void RcObject::destroy(const RcObject* object) noexcept {
    // Objects released while this thread is already freeing one wait here
    // instead of being freed by a nested (recursive) call.
    thread_local std::vector<const RcObject*> pending;
    thread_local bool freeing = false;
    if (freeing) {
        try {
            pending.push_back(object);
            return;
        } catch (...) {
            // Out of memory for the queue: free it right away (recursing).
        }
    }
    bool outermost = !freeing;
    freeing = true;
    delete object;
    if (!outermost) return;
    while (!pending.empty()) {
        const RcObject* next = pending.back();
        pending.pop_back();
        delete next;
    }
    freeing = false;
}

}  // namespace quelt
