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
#include <string_view>
#include <utility>

namespace quelt::py {

inline constexpr std::size_t kMaxParameters = 12;

// One parameter, written as in Python: "name" (required) or "name=default",
// where default is the Python text shown in the signature ("None", "False",
// "'average'").
struct Parameter {
    std::string_view name;
    std::string_view default_text;  // empty when the parameter is required

    constexpr Parameter() = default;
    constexpr Parameter(std::string_view spec)  // NOLINT(google-explicit-constructor): written as literals
        : name(spec.substr(0, spec.find('='))),
          default_text(spec.find('=') == std::string_view::npos ? std::string_view()
                                                                : spec.substr(spec.find('=') + 1)) {}
    constexpr bool required() const { return default_text.empty(); }
};

// The parameters of a callable, in order: what the argument parser binds and
// what the text signature shows.  Required parameters come first.
struct Signature {
    const char* function;  // for messages, e.g. "sql_column"
    std::array<Parameter, kMaxParameters> parameters;
    std::size_t count;
    std::size_t required;  // the first `required` parameters have no default

    template <class... Specs>
    consteval Signature(const char* fn, Specs... specs)
        : function(fn), parameters{Parameter(specs)...}, count(sizeof...(Specs)), required(0) {
        static_assert(sizeof...(Specs) <= kMaxParameters);
        while (required < count && parameters[required].required()) ++required;
        for (std::size_t i = required; i < count; ++i) {
            // A required parameter after one with a default cannot be bound.
            if (parameters[i].required()) throw "a required parameter follows one with a default";
        }
    }
    constexpr std::string_view name(std::size_t i) const { return parameters[i].name; }
};

// The text signature of a callable in the form that the interpreter reads
// from the start of a docstring ("name($self, a, b=None)\n--\n\n"), followed
// by the docstring itself, made at compile time from the Signature so that
// the parameters are written down once.
enum class Receiver { None, Self };

template <std::size_t N>
struct FixedText {
    char text[N]{};
    consteval FixedText(const char (&literal)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
template <class Out>
constexpr void render_doc(const Signature& sig, Receiver receiver, std::string_view doc, Out&& out) {
    out(std::string_view(sig.function));
    out("(");
    bool first = true;
    auto separator = [&] {
        if (!first) out(", ");
        first = false;
    };
    if (receiver == Receiver::Self) {
        separator();
        out("$self");
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        separator();
        out(sig.parameters[i].name);
        if (!sig.parameters[i].required()) {
            out("=");
            out(sig.parameters[i].default_text);
        }
    }
    out(")\n--\n\n");
    out(doc);
}

template <const Signature& Sig, Receiver R, FixedText Doc>
consteval auto rendered_doc() {
    constexpr std::size_t size = [] {
        std::size_t n = 0;
        render_doc(Sig, R, Doc.view(), [&](std::string_view part) { n += part.size(); });
        return n;
    }();
    std::array<char, size + 1> text{};
    std::size_t at = 0;
    render_doc(Sig, R, Doc.view(), [&](std::string_view part) {
        for (char c : part) text[at++] = c;
    });
    return text;
}
}  // namespace detail

template <const Signature& Sig, Receiver R, FixedText Doc>
inline constexpr auto kDocText = detail::rendered_doc<Sig, R, Doc>();

// The docstring (with its text signature) of a method or of a function.
template <const Signature& Sig, FixedText Doc = "">
constexpr const char* method_doc() {
    return kDocText<Sig, Receiver::Self, Doc>.data();
}
template <const Signature& Sig, FixedText Doc = "">
constexpr const char* function_doc() {
    return kDocText<Sig, Receiver::None, Doc>.data();
}

// Rewrites a pending TypeError as "argument '{name}': {message}".
// An error of str() itself propagates instead, with the TypeError as its context.
void prefix_type_error(std::string_view name);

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
            prefix_type_error(sig_.name(i));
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
