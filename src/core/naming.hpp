// Unique node names: a prefix, "@" and seven characters drawn uniformly
// from the 62 letters and digits by a per-thread CSPRNG (the kernel's).
//
// Reproducible names, on request: with the environment variable
// QUELT_NAME_SEED set to a whole number, the characters come instead from a
// generator seeded with it.  The process's main thread then draws one fixed
// sequence from process start, so a program prints the same names on every
// run; each other thread draws a sequence of its own, numbered by the order
// in which threads draw their first name.  The variable is read once, at the
// first name; a value that is not a whole number from 0 to 2^64-1 makes every
// name drawn throw InvalidNameSeed.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/names.hpp"

namespace quelt {

inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kNameSuffixLength = 7;
inline constexpr const char* kNameSeedVariable = "QUELT_NAME_SEED";

struct InvalidNameSeed : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::string gen_rand_id(std::string_view prefix);
inline NodeName gen_node_name(std::string_view prefix) { return NodeName(gen_rand_id(prefix)); }
// Appends "@" and the random characters to `name`.
void append_rand_suffix(std::string& name);
// The name whose prefix is `parts` joined, built in one buffer: prefixes that
// embed earlier generated names (a join's) grow long along a chain.
NodeName gen_node_name(std::initializer_list<std::string_view> parts);

// A new name in place of a generated one: its prefix with a new suffix.  A
// name that does not end in a generated suffix is taken whole as the prefix.
NodeName regenerated_name(const NodeName& name);

}  // namespace quelt
