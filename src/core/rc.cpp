#include "core/rc.hpp"

#include <cstdint>

namespace quelt {

void RcObject::destroy(const RcObject* object) noexcept {
    // Objects released while this thread is already freeing one are queued
    // instead of being freed by a nested (recursive) call.  The queue is
    // threaded through the dead objects' own count fields, so it needs no
    // memory of its own and no destructor (static expressions may be
    // released after this thread's other thread-locals are gone).
    thread_local const RcObject* pending = nullptr;
    thread_local bool freeing = false;
    if (freeing) {
        object->refs_.store(reinterpret_cast<std::uintptr_t>(pending), std::memory_order_relaxed);
        pending = object;
        return;
    }
    freeing = true;
    delete object;
    while (pending) {
        const RcObject* next = pending;
        pending = reinterpret_cast<const RcObject*>(next->refs_.load(std::memory_order_relaxed));
        delete next;
    }
    freeing = false;
}

}  // namespace quelt
