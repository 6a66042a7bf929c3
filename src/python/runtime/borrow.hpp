// Reader/writer borrow flag of a Python object's library value.
//
// Any number of readers or one writer; a conflicting use raises
// RuntimeError at once instead of waiting, which also catches re-entrant
// calls (an object passed to its own mutating method).
#pragma once

#include <atomic>
#include <cstdint>

namespace quelt::py {

class BorrowFlag {
public:
    bool try_acquire_shared() noexcept {
        std::intptr_t s = state_.load(std::memory_order_relaxed);
        do {
            if (s < 0) return false;
        } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    bool try_acquire_exclusive() noexcept {
        std::intptr_t expected = 0;
        return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::intptr_t kExclusive = -1;
    std::atomic<std::intptr_t> state_{0};
};

}  // namespace quelt::py
