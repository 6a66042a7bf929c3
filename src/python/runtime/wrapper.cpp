/*
 * Helpers for building extension types from slot lists, for filling in their class attributes, and
 * for raising the errors shared by the wrapper types.
 */
#include "python/runtime/wrapper.hpp"

#include <cstring>

namespace quelt::py {

PyTypeObject* make_type(const char* name, int basicsize, unsigned flags, const char* doc,
                        std::vector<PyType_Slot> slots, PyObject* base) {
    // The slot list must end with a zero entry, so the doc slot is appended before that
    // terminator.
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    slots.push_back({0, nullptr});
    PyType_Spec spec{};
    spec.name = name;
    spec.basicsize = basicsize;
    // Every type made here is immutable whatever `flags` asks for; callers may only add flags.
    spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | flags;
    spec.slots = slots.data();
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpecWithBases(&spec, base)));
}

void set_type_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    // Immutable types refuse setattr; their dict may still be filled while
    // the module is being created, followed by a cache invalidation.
    Ref dict = check(Ref::steal(PyType_GetDict(type)));
    check_status(PyDict_SetItemString(dict.get(), name, value));
    PyType_Modified(type);
}

std::string class_name(PyTypeObject* type) {
    const char* dot = std::strrchr(type->tp_name, '.');
    // Only the text after the last dot is kept, so "a.b.C" gives "C"; a name without a dot is
    // returned whole.
    return dot ? dot + 1 : type->tp_name;
}

void raise_borrowed_mutably() { raise(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_borrowed() { raise(PyExc_RuntimeError, "Already borrowed"); }

}  // namespace quelt::py
