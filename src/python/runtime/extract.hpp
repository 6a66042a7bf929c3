// Converting Python objects to C++ values, for arguments and property values.
// A wrong type raises TypeError, an integer out of range OverflowError.
#pragma once

#include "python/runtime/errors.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quelt::py {

[[noreturn]] void raise_wrong_type(PyObject* o, const char* expected);

// The UTF-8 text of a str, valid while `o` lives.
std::string_view extract_str(PyObject* o);

template <class T>
struct Extract;

template <>
struct Extract<std::string> {
    static std::string from(PyObject* o) { return std::string(extract_str(o)); }
};

template <>
struct Extract<std::string_view> {
    static std::string_view from(PyObject* o) { return extract_str(o); }
};

// A str that holds a secret (a token, a client secret).  It converts as a
// str does, but a str that cannot be encoded raises a UnicodeEncodeError
// whose `object` (shown by its repr) is a masked copy of the text: the
// characters that could not be encoded stay, so that the message names the
// same character at the same position, and every other one becomes '*'.
struct Secret {
    std::string text;
};

template <>
struct Extract<Secret> {
    static Secret from(PyObject* o);
};

template <>
struct Extract<bool> {
    static bool from(PyObject* o) {
        if (!PyBool_Check(o)) raise_wrong_type(o, "bool");
        return o == Py_True;
    }
};

// Integers: `int` and objects with __index__, never floats.
std::int64_t extract_i64(PyObject* o);
std::uint64_t extract_u64(PyObject* o);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Extract<T> {
    static T from(PyObject* o) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t v = extract_i64(o);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                raise(PyExc_OverflowError, "int out of range");
            }
            return static_cast<T>(v);
        } else {
            std::uint64_t v = extract_u64(o);
            if (v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, "int out of range");
            return static_cast<T>(v);
        }
    }
};

template <>
struct Extract<double> {
    static double from(PyObject* o) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            clear_expected_error();
            raise_wrong_type(o, "float");
        }
        return d;
    }
};

// None means absent.
template <class T>
struct Extract<std::optional<T>> {
    static std::optional<T> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Extract<T>::from(o);
    }
};

template <class T>
T extract(PyObject* o) {
    return Extract<T>::from(o);
}

// A sequence (not a str) of str.
std::vector<std::string> extract_str_list(PyObject* o);

}  // namespace quelt::py
