// Classes without instances of their own: the PyDataType/PyJoinMode marker
// classes, and classes whose API is still to come.
#include "python/classes.hpp"
#include "python/wrapper.hpp"

namespace quelt::py {

namespace {
PyTypeObject* bare_type(const char* qualified_name, const char* doc) {
    return make_type(qualified_name, static_cast<int>(sizeof(PyObject)), Py_TPFLAGS_DISALLOW_INSTANTIATION, doc,
                     {});
}
}  // namespace

void add_placeholder_class(PyObject* module, const char* name, const char* doc) {
    std::string qualified = std::string("_quelt_rs.") + name;
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(bare_type(qualified.c_str(), doc)));
    check_status(PyModule_AddObjectRef(module, name, type.get()));
}

void add_marker_class(PyObject* module, const char* attribute, const char* qualified_name) {
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(bare_type(qualified_name, nullptr)));
    check_status(PyModule_AddObjectRef(module, attribute, type.get()));
}

}  // namespace quelt::py
