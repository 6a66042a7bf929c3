// Conversion of free-form values between Python objects and JSON values.
//
// Python to JSON tests, in this order: None, datetime (isoformat()),
// date (strftime("%Y-%m-%d")), exact bool, int (signed 64-bit), float
// (finite only), str, list, dict (str keys); anything else is a TypeError.
// A container that contains itself raises ValueError, nesting deeper than
// json::kMaxDepth raises RecursionError.
#pragma once

#include "core/json_value.hpp"
#include "python/runtime/ref.hpp"

namespace quelt::py {

json::Value python_to_json_value(PyObject* obj);
// A new reference.
PyObject* json_value_to_python(const json::Value& value);

}  // namespace quelt::py
