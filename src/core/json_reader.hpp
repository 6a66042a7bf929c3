// Reading JSON text into a json::Value (simdjson underneath).
#pragma once

#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace quelt::json {

// Parses one JSON document.  Integers that fit are kept as integers
// (u64 for non-negative, i64 for negative), larger integers become doubles.
// Nesting deeper than kMaxDepth, malformed text and invalid UTF-8 fail with
// a message; nothing is returned then.  For a repeated object key the last
// member wins.
Result<Value> parse(std::string_view text);

// For text that a JSON parser rejected because of an integer beyond 64
// bits: writes to `out` the text with ".0" after every such integer (so it
// reads as a double) and returns true; false if there was none.
bool mark_big_integers_as_floats(std::string_view text, std::string& out);

}  // namespace quelt::json
