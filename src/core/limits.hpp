// Bounds that keep any value, however it was built, from exhausting memory
// or time when it is written or walked.  Expressions share subtrees, so a
// few operations (e = e + e, repeated) can describe a tree far larger than
// anything that can be written; deep trees make pretty JSON grow with the
// square of their depth.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace quelt {

struct LimitExceeded : std::length_error {
    using std::length_error::length_error;
};

// Expression and condition nodes visited by one walk, counting shared
// subtrees once per occurrence.
inline constexpr std::size_t kMaxWalkedNodes = 100'000'000;
// Bytes of one JSON text.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{1} << 30;

}  // namespace quelt
