// Debug rendering of JSON values, the form shown inside reprs:
//   null -> Null, true -> Bool(true), 1 -> Number(1), "a" -> String("a"),
//   [1] -> Array [Number(1)], {"a": null} -> Object {"a": Null}
#pragma once

#include <string>
#include <string_view>

#include "core/json_value.hpp"

namespace quelt::json {

std::string debug_string(const Value& v);
// A map rendered as {"key": <debug>, ...}; an empty one as {}.
std::string debug_string(const Object& o);
// Appends s in double quotes with backslash escapes (\" \\ \n \r \t \0,
// other control characters as \u{..}).
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace quelt::json
