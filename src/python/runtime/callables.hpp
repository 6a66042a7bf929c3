// Adaptors from C++ bodies to the C signatures CPython calls.  Each one runs
// its body under `guard`, so no C++ exception ever crosses into Python; only
// the forced unwind that ends a thread goes through them (see `guard`), so
// none of them is noexcept.
#pragma once

#include "python/runtime/args.hpp"
#include "python/runtime/errors.hpp"

namespace quelt::py {

// Body: PyObject* (PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
template <auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return Body(self, args, nargs, kwnames); });
}

// Body: PyObject* (PyObject* self)
template <auto Body>
PyObject* noargs(PyObject* self, PyObject*) {
    return guard([&] { return Body(self); });
}

// Body: PyObject* (PyObject* self)
template <auto Body>
PyObject* unary(PyObject* self) {
    return guard([&] { return Body(self); });
}

// Body: PyObject* (PyTypeObject* type, PyObject* args, PyObject* kwargs)
template <auto Body>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return Body(type, args, kwargs); });
}

// Body: PyObject* (PyObject* self)
template <auto Body>
PyObject* getter(PyObject* self, void*) {
    return guard([&] { return Body(self); });
}

// Body: void (PyObject* self, PyObject* value); deleting is refused.
template <auto Body>
int setter(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    return guard(
        [&] {
            Body(self, value);
            return 0;
        },
        -1);
}

// Body: Py_ssize_t (PyObject* self)
template <auto Body>
Py_ssize_t length(PyObject* self) {
    return guard([&] { return Body(self); }, Py_ssize_t{-1});
}

// Body: PyObject* (PyObject* self, PyObject* key)
template <auto Body>
PyObject* binary(PyObject* self, PyObject* other) {
    return guard([&] { return Body(self, other); });
}

inline PyObject* new_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace quelt::py

namespace quelt::py {

// The PyCFunction form of a fastcall body, for method tables.
template <auto Body>
PyCFunction fastcall_function() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall<Body>));
}

}  // namespace quelt::py

// Method-table entries for a fastcall body with its Signature and docstring
// (the text signature is made from the Signature); the body comes last so
// that template arguments with commas need no parentheses.
#define QUELT_METHOD(sig, doc, ...)                                                                   \
    {                                                                                                 \
        (sig).function, ::quelt::py::fastcall_function<__VA_ARGS__>(), METH_FASTCALL | METH_KEYWORDS, \
            ::quelt::py::method_doc<sig, doc>()                                                       \
    }
#define QUELT_FUNCTION(sig, doc, ...)                                                                 \
    {                                                                                                 \
        (sig).function, ::quelt::py::fastcall_function<__VA_ARGS__>(), METH_FASTCALL | METH_KEYWORDS, \
            ::quelt::py::function_doc<sig, doc>()                                                     \
    }
#define QUELT_NOARGS(name, doc, ...) \
    { name, ::quelt::py::noargs<__VA_ARGS__>, METH_NOARGS, name "($self)\n--\n\n" doc }
