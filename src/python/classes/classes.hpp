// Registration of the module's classes, one function per class file.
// Each adds its class (and anything it owns) to the module.
#pragma once

#include "python/runtime/ref.hpp"

namespace quelt::py {

void add_node_metadata(PyObject* module);
// SourceNode with its variants, and SqlValueNode.  HttpValueNode is created
// but is not a module attribute.
void add_source_node(PyObject* module);
void add_sql_value_node(PyObject* module);
// A class without constructor or methods, added as `name` and returned:
// the PyDataType/PyJoinMode markers, and classes whose API comes later.
Ref add_bare_class(PyObject* module, const char* name);

// Module-level functions of source columns (sql_column, http_column).
extern PyMethodDef kSourceColumnFunctions[];

}  // namespace quelt::py
