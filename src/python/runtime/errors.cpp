/*
 * Turns failures of the binding layer into Python exceptions and owns the module's InternalError
 * class. raise sets a Python exception and throws ErrorAlreadySet.
 * set_error_from_current_exception, run inside a catch handler, maps the exception being handled
 * onto a Python one, using InternalError once init_internal_error has succeeded and SystemError
 * before that. clear_expected_error decides which pending errors a conversion may drop.
 */
#include "python/runtime/errors.hpp"

#include <stdexcept>

#include "core/limits.hpp"
#include "core/naming.hpp"

namespace quelt::py {

namespace {
PyObject* g_internal_error = nullptr;
}

void raise(PyObject* type, std::string_view message) {
    // Messages may quote outside text (a server's error body, a path): bytes
    // that are not UTF-8 become U+FFFD rather than losing the message.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // If decoding itself fails, its error stays pending instead; ErrorAlreadySet is thrown either
    // way.
    if (text) PyErr_SetObject(type, text.get());
    throw ErrorAlreadySet{};
}

PyObject* internal_error_type() noexcept { return g_internal_error; }

bool init_internal_error(PyObject*) {
    // Later calls keep the class made by the first successful one.
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "_quelt_rs.InternalError", "A broken internal invariant of the module: a bug, never a usage error.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing re-dispatches the exception being handled, so this must only be called from
        // inside a catch handler.
        throw;
    } catch (const ErrorAlreadySet&) {
        // ErrorAlreadySet with nothing pending is itself a broken invariant.
        if (!PyErr_Occurred()) {
            PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError,
                            "an error was reported without an exception");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const LimitExceeded& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const InvalidNameSeed& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, "unknown C++ exception");
    }
}

void clear_expected_error(std::initializer_list<PyObject*> kinds) {
    for (PyObject* kind : kinds) {
        // The first matching kind clears the error; when none matches, the error stays set and
        // propagates.
        if (PyErr_ExceptionMatches(kind)) {
            PyErr_Clear();
            return;
        }
    }
    throw ErrorAlreadySet{};
}

std::string type_name(PyObject* o) {
    // The name is copied out, since the UTF-8 buffer belongs to the str object that Ref releases
    // on return.
    Ref name = check(Ref::steal(PyType_GetName(Py_TYPE(o))));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!text) throw ErrorAlreadySet{};
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace quelt::py
