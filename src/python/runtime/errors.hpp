// How failures travel through the binding layer.
//
// Inside the layer a failure is a C++ exception: either ErrorAlreadySet,
// thrown right after a Python exception was set, or an exception from the
// library.  `guard` is the one place where they all become Python
// exceptions, at the boundary of every function Python calls.
#pragma once

#include "core/result.hpp"
#include "python/runtime/ref.hpp"

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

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
// Raises `type` with the message of a failed library status.
inline void raise_unless(const Status& status, PyObject* type) {
    if (!status) raise(type, status.error());
}

// Conversions that try one kind of value after another, or that replace a
// failure with their own message, drop only the errors by which a conversion
// says "not this kind of value" (TypeError, and for some conversions
// OverflowError and the like); anything else (KeyboardInterrupt, MemoryError,
// an error of the caller's own code) propagates as it is.  These two helpers
// are the one place that rule is written.
//
// Clears the pending error when it is one of `kinds`; otherwise throws
// ErrorAlreadySet, leaving it set.
void clear_expected_error(std::initializer_list<PyObject*> kinds = {PyExc_TypeError});

// Runs `attempt`; when it fails with an error of one of `kinds`, the error is
// dropped and `otherwise()` gives the result (or raises the caller's message).
template <class Attempt, class Otherwise>
auto attempt_or(Attempt&& attempt, Otherwise&& otherwise, std::initializer_list<PyObject*> kinds = {PyExc_TypeError})
    -> decltype(attempt()) {
    try {
        return attempt();
    } catch (const ErrorAlreadySet&) {
        clear_expected_error(kinds);
    }
    return otherwise();
}

// The exception class for a broken internal invariant.  It derives from
// BaseException so that `except Exception` does not swallow a bug.
PyObject* internal_error_type() noexcept;
bool init_internal_error(PyObject* module);

// Sets the Python exception for the C++ exception being handled.
void set_error_from_current_exception() noexcept;

// Runs `body` and turns any exception into a set Python exception and the
// failure value `fail` (nullptr or -1).
//
// One unwinding passes through untouched: the forced unwind with which the C
// library ends a thread (pthread_exit).  The interpreter ends a daemon thread
// that way when it asks for the interpreter lock after finalization began,
// for instance on its way back from a Python callback of a conversion.  Such
// a thread has no thread state left, so nothing here may touch the C API;
// and nothing on its way may be noexcept (a forced unwind that reaches a
// noexcept frame terminates the process), which is why neither guard nor
// the adaptors of callables.hpp are.
template <class F, class R = decltype(std::declval<F>()())>
R guard(F&& body, R fail = R{}) {
    try {
        return body();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;
    }
#endif
    catch (...) {
        set_error_from_current_exception();
        return fail;
    }
}

// Display name of an object's type, as `type(o).__name__`.
std::string type_name(PyObject* o);

}  // namespace quelt::py
