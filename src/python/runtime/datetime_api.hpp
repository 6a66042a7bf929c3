// The datetime C API, kept in one translation unit (its capsule pointer is a
// per-file static in the CPython header).
#pragma once

#include "python/runtime/ref.hpp"

namespace quelt::py {

bool init_datetime_api();
bool is_datetime(PyObject* o);  // datetime.datetime or a subclass
bool is_date(PyObject* o);      // datetime.date or a subclass (datetimes too)

}  // namespace quelt::py
