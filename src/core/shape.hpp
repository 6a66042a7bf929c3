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
//
// Records and alternatives with named members (Struct, Record, Tagged) also
// list their JSON keys in `field_names`; a static_assert checks that the keys
// and the fields agree in number, so the two lists cannot drift apart.
//
// Where to make a change:
// - a new node kind: its struct in node.hpp (shape Tagged) and an
//   alternative of NodeSpec; writing, reading and the reference walks
//   follow from the description.  A new table operation that changes the
//   table's columns also needs its rule in CurrentColumns::apply
//   (current_columns.cpp).
// - a new alternative of an existing union (an expression, a condition, a
//   table operation, an aggregation, ...): its struct with name, shape and
//   fields, then its place in the union's std::variant; the JSON reader
//   learns its name from the variant.
// - a new field type (a new scalar or container): one branch each in
//   tree::emit (tree_emit.hpp), the JsonSink (tree_json.cpp), Reader::read
//   (tree_read.cpp) and, if it can hold children or references,
//   Rewriter::replace_fields (tree_refs.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quelt {

enum class Shape { Unit, Newtype, Tuple, Struct, Record, Tagged };

template <class T>
concept Described = requires {
    T::shape;
};

template <class T>
constexpr std::size_t field_count() {
    if constexpr (T::shape == Shape::Unit) {
        return 0;
    } else {
        return std::tuple_size_v<decltype(std::declval<const T&>().fields())>;
    }
}

// True when a description is complete: every field that is written under a
// key has exactly one key.  Checked wherever a described type is written or
// read.
template <class T>
constexpr bool description_agrees() {
    if constexpr (T::shape == Shape::Struct || T::shape == Shape::Record || T::shape == Shape::Tagged) {
        return T::field_names.size() == field_count<T>();
    } else if constexpr (T::shape == Shape::Newtype) {
        return field_count<T>() == 1;
    } else {
        return true;
    }
}

// Unit-only enumerations written by name.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

}  // namespace quelt

// Declares the fields of a record or alternative (both constness forms).
#define QUELT_FIELDS(...)                                 \
    auto fields() const { return std::tie(__VA_ARGS__); } \
    auto fields() { return std::tie(__VA_ARGS__); }
