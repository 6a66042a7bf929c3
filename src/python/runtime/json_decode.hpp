// Decoding a JSON response body straight into Python objects (simdjson
// underneath, no intermediate value tree).  Objects become dicts with their
// keys in ascending byte order (the last of repeated keys wins), integers
// beyond the signed 64-bit range become floats.  When `unwrap_result` is set
// and the top level is an object with a "result" member, only that member
// is converted.
#pragma once

#include <string>

#include "python/runtime/ref.hpp"

namespace quelt::py {

// `body`'s capacity may be grown for the parser's padding.  Raises
// RuntimeError "API request failed: Failed to parse JSON response: ..." for
// text that is not one JSON value (or nests deeper than json::kMaxDepth).
PyObject* decode_json_response(std::string& body, bool unwrap_result);

}  // namespace quelt::py
