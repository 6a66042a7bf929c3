// Small text helpers shared by the parsers of words in arguments, headers and
// configuration keys.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelt {

// `text` with the ASCII letters A-Z lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The value paired with `word` in `table` (compared exactly), or nullopt.
template <class T>
std::optional<T> lookup_word(std::initializer_list<std::pair<std::string_view, T>> table, std::string_view word) {
    for (const auto& [name, value] : table) {
        if (name == word) return value;
    }
    return std::nullopt;
}

}  // namespace quelt
