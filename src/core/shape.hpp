// How a record or a union alternative is laid out in JSON.  Every record
// and alternative declares its name, its shape and (except Unit) its fields
// through `fields()`, which returns references to its members in JSON order;
// the JSON writer, the JSON reader and the reference walks are written once
// against this description.
//
//   Unit      "Name"
//   Newtype   {"Name": payload}
//   Tuple     {"Name": [a, b]}
//   Struct    {"Name": {"a": ..., "b": ...}}
//   Record    {"a": ..., "b": ...}        (a plain record, no name)
//   Tagged    {"type": "Name", "a": ..., "b": ...}   (node kinds)
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quelt {

enum class Shape { Unit, Newtype, Tuple, Struct, Record, Tagged };

template <class T>
concept Described = requires { T::shape; };

template <class T>
constexpr std::size_t field_count() {
    if constexpr (T::shape == Shape::Unit) {
        return 0;
    } else {
        return std::tuple_size_v<decltype(std::declval<const T&>().fields())>;
    }
}

// Unit-only enumerations written by name.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

}  // namespace quelt

// Declares the fields of a record or alternative (both constness forms).
#define QUELT_FIELDS(...)                                              \
    auto fields() const { return std::tie(__VA_ARGS__); }              \
    auto fields() { return std::tie(__VA_ARGS__); }
