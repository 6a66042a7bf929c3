// Bounds that keep any value, however it was built, from exhausting memory
// or time when it is written or walked.  Expressions share subtrees, so a
// few operations (e = e + e, repeated) can describe a tree far larger than
// anything that can be written; deep trees make pretty JSON grow with the
// square of their depth.
#pragma once

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace quelt {

struct LimitExceeded : std::length_error {
    using std::length_error::length_error;
};

// Expression and condition nodes visited by one walk, counting shared
// subtrees once per occurrence.  Every node knows the size of its tree, so
// a walk checks this before it starts.
inline constexpr std::size_t kMaxWalkedNodes = 100'000'000;
// Bytes of one JSON text.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{1} << 30;

// a + b, or the largest size_t where that would not fit: tree sizes doubled
// again and again stay "too large" instead of wrapping around to small ones.
constexpr std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace quelt
