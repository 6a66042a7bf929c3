// The Python TableBuilder class (shared with the classes that hand builders on).
#pragma once

#include "core/table_builder.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

using TableBuilderClass = Wrapper<TableBuilder>;

// A TableBuilder always holds its table.
struct TableBuilderAccess {
    using Class = TableBuilderClass;
    static TableBuilder* find_table(TableBuilder& b) { return &b; }
    static const TableBuilder* find_table(const TableBuilder& b) { return &b; }
    static constexpr const char* kInvalidState = "";
};

void add_table_builder(PyObject* module);

// TableBuilder.execute (execute.cpp).
extern PyMethodDef kExecuteMethod;

}  // namespace quelt::py
