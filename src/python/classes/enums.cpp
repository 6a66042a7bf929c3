/*
 * Creates the str-valued enum classes DataType and JoinMode for the module and reads their members
 * back into C++ enums. create_str_enum uses enum.StrEnum when the interpreter has it and otherwise
 * executes a generated `class Name(str, Enum)` definition. add_enum makes each member's value
 * equal to its name and tags the class with a marker attribute. read_enum looks for that marker on
 * an argument's type to decide whether to read its `value` or to require a plain str, then matches
 * the text against the same name table used to build the class.
 */
#include "python/classes/enums.hpp"

#include <string>

#include "python/runtime/errors.hpp"
#include "python/runtime/extract.hpp"

namespace quelt::py {

namespace {

// Guards against StrEnum or the executed code producing something that is not a class.
Ref class_or_type_error(Ref cls) {
    if (!PyType_Check(cls.get())) raise(PyExc_TypeError, "expected a class, got " + type_name(cls.get()));
    return cls;
}

// For interpreters whose `enum` module has no StrEnum: executes
//   from enum import Enum
//   class <name>(str, Enum):
//       <key> = '<value>'
PyObject* create_str_enum_by_exec(const char* name, PyObject* members) {
    std::string source = "from enum import Enum\nclass ";
    source += name;
    source += "(str, Enum):";
    // PyMapping_Items gives a list of pairs; an entry whose key or value is not a str is skipped
    // rather than rejected.
    Ref items = check(Ref::steal(PyMapping_Items(members)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
        source += "\n    ";
        source += extract_str(key);
        source += " = '";
        source += extract_str(value);
        source += "'";
    }
    // exec runs with fresh globals and locals dicts, so the class definition lands in locals under
    // `name`.
    Ref globals = check(Ref::steal(PyDict_New()));
    Ref locals = check(Ref::steal(PyDict_New()));
    Ref builtins = check(Ref::steal(PyImport_ImportModule("builtins")));
    Ref exec_fn = check(Ref::steal(PyObject_GetAttrString(builtins.get(), "exec")));
    Ref code = check(Ref::steal(PyUnicode_FromString(source.c_str())));
    check(Ref::steal(PyObject_CallFunctionObjArgs(exec_fn.get(), code.get(), globals.get(), locals.get(), nullptr)));
    PyObject* cls = nullptr;
    check_status(PyDict_GetItemStringRef(locals.get(), name, &cls));
    // If exec succeeded but defined no such name, the module's internal error type is raised.
    if (!cls) raise(internal_error_type(), "Failed to create enum class");
    return class_or_type_error(Ref::steal(cls)).release();
}

}  // namespace

PyObject* create_str_enum(const char* name, PyObject* members) {
    Ref enum_module = check(Ref::steal(PyImport_ImportModule("enum")));
    PyObject* str_enum = nullptr;
    // Returns 1 with a new reference, 0 with null when StrEnum is missing, or -1 on error; the Ref
    // takes ownership before check_status can throw, so the reference is released on every path.
    int found = PyObject_GetOptionalAttrString(enum_module.get(), "StrEnum", &str_enum);
    Ref str_enum_ref = Ref::steal(str_enum);
    check_status(found);
    if (found == 0 || !PyType_Check(str_enum)) return create_str_enum_by_exec(name, members);
    // Uses the functional enum API: StrEnum(name, mapping) makes one member per key, with the
    // mapped string as its value.
    Ref cls = check(Ref::steal(PyObject_CallFunction(str_enum, "sO", name, members)));
    return class_or_type_error(std::move(cls)).release();
}

namespace {

template <std::size_t N>
void add_enum(PyObject* module, const char* name, const std::array<std::string_view, N>& names, const char* marker) {
    Ref members = check(Ref::steal(PyDict_New()));
    for (std::string_view member : names) {
        Ref text =
            check(Ref::steal(PyUnicode_FromStringAndSize(member.data(), static_cast<Py_ssize_t>(member.size()))));
        check_status(PyDict_SetItem(members.get(), text.get(), text.get()));
    }
    Ref cls = Ref::steal(create_str_enum(name, members.get()));
    // The marker is set on the class, which lets read_enum recognize its members by their type.
    check_status(PyObject_SetAttrString(cls.get(), marker, Py_True));
    check_status(PyModule_AddObjectRef(module, name, cls.get()));
}

// Reads a member of our own enum (its type carries `marker`) or a plain
// str, then matches the text exactly against `names`.
template <class Enum, std::size_t N>
Enum read_enum(PyObject* o, const char* marker, const std::array<std::string_view, N>& names, const char* invalid,
               const char* unknown) {
    PyObject* has_marker = nullptr;
    // The marker is looked up on the type, not on the instance, and only its presence matters, so
    // the reference is dropped at once; -1 means an exception is already set.
    int found = PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), marker, &has_marker);
    Py_XDECREF(has_marker);
    if (found < 0) throw ErrorAlreadySet{};
    Ref text;
    if (found) {
        // Members of a marked class are read through their `value`, which add_enum made equal to
        // the member name.
        text = check(Ref::steal(PyObject_GetAttrString(o, "value")));
    } else {
        // Example: passing 5 raises ValueError with `invalid`, while a str that is not in names
        // raises ValueError with `unknown`.
        if (!PyUnicode_Check(o)) raise(PyExc_ValueError, invalid);
        text = Ref::borrow(o);
    }
    auto value = enum_from_name<Enum>(names, extract_str(text.get()));
    if (!value) raise(PyExc_ValueError, unknown);
    return *value;
}

}  // namespace

void add_data_type_enum(PyObject* module) { add_enum(module, "DataType", kDataTypeNames, "_quelt_datatype_marker"); }

void add_join_mode_enum(PyObject* module) { add_enum(module, "JoinMode", kJoinModeNames, "_quelt_join_mode_marker"); }

DataType read_data_type(PyObject* o) {
    return read_enum<DataType>(o, "_quelt_datatype_marker", kDataTypeNames, "Invalid datatype", "Unknown datatype");
}

JoinMode read_join_mode(PyObject* o) {
    return read_enum<JoinMode>(o, "_quelt_join_mode_marker", kJoinModeNames, "Invalid join mode", "Unknown join mode");
}

}  // namespace quelt::py
