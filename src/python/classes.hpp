// Registration of the module's classes, one function per class file.
// Each adds its class (and anything it owns) to the module.
#pragma once

#include "python/ref.hpp"

namespace quelt::py {

void add_node_metadata(PyObject* module);
// SourceNode with its variants, and SqlValueNode.  HttpValueNode is created
// but is not a module attribute.
void add_source_node(PyObject* module);
void add_sql_value_node(PyObject* module);
// Classes whose methods come with later work: present, not yet callable.
void add_placeholder_class(PyObject* module, const char* name, const char* doc);
// PyDataType and PyJoinMode: marker classes without constructor.
void add_marker_class(PyObject* module, const char* attribute, const char* qualified_name);

// Module-level functions of source columns (sql_column, http_column).
extern PyMethodDef kSourceColumnFunctions[];

}  // namespace quelt::py
