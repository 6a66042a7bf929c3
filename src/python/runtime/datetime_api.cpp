/*
 * Imports the datetime C API once and wraps the type checks that need its capsule.
 */
#include "python/runtime/datetime_api.hpp"

#include <datetime.h>

namespace quelt::py {

bool init_datetime_api() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

bool is_datetime(PyObject* o) { return PyDateTime_Check(o); }
bool is_date(PyObject* o) { return PyDate_Check(o); }

}  // namespace quelt::py
