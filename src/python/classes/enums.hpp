// The string enums DataType and JoinMode, and the readers that accept a
// member of them or its plain name wherever an argument names one.
#pragma once

#include "core/data_type.hpp"
#include "python/runtime/ref.hpp"

namespace quelt::py {

// A new str-enum class `name` with the members of `members` (name -> value).
PyObject* create_str_enum(const char* name, PyObject* members);

// Adds DataType and JoinMode to the module (with their marker attributes).
void add_data_type_enum(PyObject* module);
void add_join_mode_enum(PyObject* module);

DataType read_data_type(PyObject* o);
JoinMode read_join_mode(PyObject* o);

}  // namespace quelt::py
