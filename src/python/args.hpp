// The one argument parser of the module.
//
// A Signature names a callable's parameters; Arguments binds the positional
// and keyword arguments of one call to them (fastcall or tuple/dict form)
// and converts each one on request.  Binding errors (missing, surplus,
// unknown or repeated arguments) raise TypeError; a TypeError raised while
// converting a named argument gets the prefix "argument '{name}': ", other
// exceptions pass unchanged.
#pragma once

#include "python/extract.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace quelt::py {

inline constexpr std::size_t kMaxParameters = 12;

struct Signature {
    const char* function;  // for messages, e.g. "sql_column"
    std::array<const char*, kMaxParameters> names;
    std::size_t count;
    std::size_t required;  // the first `required` parameters have no default

    template <class... Names>
    constexpr Signature(const char* fn, std::size_t required_count, Names... parameter_names)
        : function(fn), names{parameter_names...}, count(sizeof...(Names)), required(required_count) {
        static_assert(sizeof...(Names) <= kMaxParameters);
    }
};

// Rewrites a pending TypeError as "argument '{name}': {message}".
void prefix_type_error(const char* name) noexcept;

class Arguments {
public:
    Arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    Arguments(const Signature& sig, PyObject* args, PyObject* kwargs);

    // The bound object (borrowed), or null when the argument was not given.
    PyObject* operator[](std::size_t i) const { return slots_[i]; }
    bool given(std::size_t i) const { return slots_[i] != nullptr; }

    // Converts argument i with `convert(PyObject*)`, prefixing TypeErrors.
    template <class F>
    auto convert(std::size_t i, F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
        try {
            return convert_fn(slots_[i]);
        } catch (const ErrorAlreadySet&) {
            prefix_type_error(sig_.names[i]);
            throw;
        }
    }
    // A required argument.
    template <class T>
    T get(std::size_t i) const {
        return convert(i, [](PyObject* o) { return extract<T>(o); });
    }
    // An optional argument: absent or None gives nullopt.
    template <class T>
    std::optional<T> optional(std::size_t i) const {
        if (!slots_[i]) return std::nullopt;
        return get<std::optional<T>>(i);
    }

private:
    void bind_positional(PyObject* const* args, Py_ssize_t nargs);
    void bind_keyword(PyObject* name, PyObject* value);
    void check_required() const;

    const Signature& sig_;
    std::array<PyObject*, kMaxParameters> slots_{};
};

}  // namespace quelt::py
