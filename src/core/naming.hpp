// Unique node names: a prefix, "@" and seven characters drawn uniformly
// from the 62 letters and digits by a per-thread CSPRNG (the kernel's).
#pragma once

#include <string>
#include <string_view>

#include "core/names.hpp"

namespace quelt {

inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kNameSuffixLength = 7;

std::string gen_rand_id(std::string_view prefix);
inline NodeName gen_node_name(std::string_view prefix) { return NodeName(gen_rand_id(prefix)); }

// A new name in place of a generated one: its prefix with a new suffix.  A
// name that does not end in a generated suffix is taken whole as the prefix.
NodeName regenerated_name(const NodeName& name);

}  // namespace quelt
