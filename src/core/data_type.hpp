// The data type of a source column and the kind of a join: small closed
// enumerations written in JSON by name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt {

enum class DataType : std::uint8_t { Int, Float, String, Bool, Date, DateTime };
enum class JoinMode : std::uint8_t { Left, Right, Inner, Cross, Full, Semi, Anti };

inline constexpr auto kDataTypeNames =
    std::to_array<std::string_view>({"Int", "Float", "String", "Bool", "Date", "DateTime"});
inline constexpr auto kJoinModeNames =
    std::to_array<std::string_view>({"Left", "Right", "Inner", "Cross", "Full", "Semi", "Anti"});

constexpr std::string_view name_of(DataType t) { return kDataTypeNames[static_cast<std::size_t>(t)]; }
constexpr std::string_view name_of(JoinMode m) { return kJoinModeNames[static_cast<std::size_t>(m)]; }

// Exact, case-sensitive lookup by name.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> enum_from_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace quelt
