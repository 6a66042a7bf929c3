// How failures travel through the binding layer.
//
// Inside the layer a failure is a C++ exception: either ErrorAlreadySet,
// thrown right after a Python exception was set, or an exception from the
// library.  `guard` is the one place where they all become Python
// exceptions, at the boundary of every function Python calls.
#pragma once

#include "python/ref.hpp"

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace quelt::py {

// Thrown when a Python exception is already set.
struct ErrorAlreadySet {};

// Sets `type` with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws ErrorAlreadySet if `o` is null (the call that gave it failed).
inline PyObject* check(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return o;
}
inline Ref check(Ref r) {
    if (!r) throw ErrorAlreadySet{};
    return r;
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

// The exception class for a broken internal invariant.  It derives from
// BaseException so that `except Exception` does not swallow a bug.
PyObject* internal_error_type() noexcept;
bool init_internal_error(PyObject* module);

// Sets the Python exception for the C++ exception being handled.
void set_error_from_current_exception() noexcept;

// Runs `body` and turns any exception into a set Python exception and the
// failure value `fail` (nullptr or -1).
template <class F, class R = decltype(std::declval<F>()())>
R guard(F&& body, R fail = R{}) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return fail;
    }
}

// Display name of an object's type, as `type(o).__name__`.
std::string type_name(PyObject* o);

}  // namespace quelt::py
