// The Python TableBuilder class (shared with the classes that hand builders on).
#pragma once

#include "core/table_builder.hpp"
#include "python/wrapper.hpp"

namespace quelt::py {

using TableBuilderClass = Wrapper<TableBuilder>;

void add_table_builder(PyObject* module);

// TableBuilder.execute (execute.cpp).
extern PyMethodDef kExecuteMethod;

}  // namespace quelt::py
