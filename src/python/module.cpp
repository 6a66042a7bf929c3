// The module: created once per process, in the main interpreter only.
#include "core/breakdown.hpp"
#include "python/classes/branches.hpp"
#include "python/classes/breakdown_builder.hpp"
#include "python/classes/classes.hpp"
#include "python/classes/config_class.hpp"
#include "python/classes/enums.hpp"
#include "python/classes/expression_classes.hpp"
#include "python/classes/table_builder_class.hpp"
#include "python/runtime/datetime_api.hpp"
#include "python/runtime/errors.hpp"

namespace quelt::py {

namespace {

// The build passes the project's version (CMakeLists.txt, the one place it is written).
constexpr const char* kVersion = QUELT_VERSION;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_quelt_rs",
    "Python bindings for Quelt Engine - New Architecture",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMutex g_init_lock{};
PyObject* g_module = nullptr;
std::int64_t g_owner_interpreter = -1;

// Module attributes, in the order Python sees them.
void fill_module(PyObject* m) {
    check_status(PyModule_AddStringConstant(m, "__version__", kVersion));
    Ref py_data_type = add_bare_class(m, "PyDataType");
    add_quelt_config(m);
    add_expression_classes(m);
    add_rule_builder_classes(m);
    add_table_builder(m);
    add_source_node(m);
    add_sql_value_node(m);
    add_branch_classes(m);
    add_breakdown_builder(m);
    add_unpivot_builder(m);
    add_node_metadata(m);
    add_data_type_enum(m);
    check_status(PyModule_AddObjectRef(m, "PyDataType", py_data_type.get()));
    add_join_mode_enum(m);
    add_bare_class(m, "PyJoinMode");
    check_status(PyModule_AddFunctions(m, kExpressionFunctions));
    check_status(PyModule_AddFunctions(m, kSourceColumnFunctions));
}

PyObject* create_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    if (g_owner_interpreter == -1) g_owner_interpreter = id;
    if (id != g_owner_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "_quelt_rs can only be imported once per process, in the main interpreter; "
                        "sub-interpreters are not supported");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);

    Ref m = Ref::steal(PyModule_Create(&g_module_def));
    if (!m) return nullptr;
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(m.get(), Py_MOD_GIL_USED) < 0) return nullptr;
#endif
    bool ok = guard([&] {
        if (!init_datetime_api() || !init_internal_error(m.get())) throw ErrorAlreadySet{};
        register_breakdown_kind();
        fill_module(m.get());
        return true;
    });
    if (!ok) return nullptr;
    g_module = m.release();
    return Py_NewRef(g_module);
}

}  // namespace

}  // namespace quelt::py

// PyMODINIT_FUNC declares the function extern "C" (and exported) by itself.
PyMODINIT_FUNC PyInit__quelt_rs(void) {
    // Concurrent first imports wait here for the one creating the module;
    // PyMutex detaches from the interpreter while it waits.
    PyMutex_Lock(&quelt::py::g_init_lock);
    PyObject* m = quelt::py::create_module();
    PyMutex_Unlock(&quelt::py::g_init_lock);
    return m;
}
