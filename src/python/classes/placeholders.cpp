// Classes without instances of their own: the PyDataType/PyJoinMode marker
// classes, and classes whose API is still to come.
#include "python/classes/classes.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

Ref add_bare_class(PyObject* module, const char* name) {
    std::string qualified = std::string("_quelt_rs.") + name;
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(make_type(qualified.c_str(), static_cast<int>(sizeof(PyObject)),
                                                                Py_TPFLAGS_DISALLOW_INSTANTIATION, nullptr, {})));
    check_status(PyModule_AddObjectRef(module, name, type.get()));
    return type;
}

}  // namespace quelt::py
