// The one argument parser of the module.
//
// A Signature names a callable's parameters; Arguments<Sig> binds the
// positional and keyword arguments of one call to them (fastcall or
// tuple/dict form) and converts each one on request, by name:
//
//     constexpr Signature kWithRowNumber("with_row_number", "column_name", "offset=None");
//     Arguments<kWithRowNumber> a(args, nargs, kw);
//     auto offset = a.optional<std::uint32_t, "offset">();
//
// The name is looked up in the Signature at compile time: a name that the
// Signature does not have does not compile.  Binding errors (missing,
// surplus, unknown or repeated arguments) raise TypeError; a TypeError raised
// while converting a named argument gets the prefix "argument '{name}': ",
// other exceptions pass unchanged.
#pragma once

#include "python/runtime/extract.hpp"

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
    // The slot of the parameter called `name`; only ever evaluated at
    // compile time, where a name not in the signature stops the build.
    consteval std::size_t slot(std::string_view parameter) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (parameters[i].name == parameter) return i;
        }
        throw "the signature has no parameter of this name";
    }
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

// The arguments of one call bound to the slots of a Signature; read through
// Arguments<Sig>, which names them.
class ArgumentSlots {
public:
    ArgumentSlots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    ArgumentSlots(const Signature& sig, PyObject* args, PyObject* kwargs);

protected:
    PyObject* slot(std::size_t i) const { return slots_[i]; }
    // Converts the argument in slot i with `convert_fn(PyObject*)`, prefixing TypeErrors.
    template <class F>
    auto convert_slot(std::size_t i, F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
        try {
            return convert_fn(slots_[i]);
        } catch (const ErrorAlreadySet&) {
            prefix_type_error(sig_.name(i));
            throw;
        }
    }

private:
    void bind_positional(PyObject* const* args, Py_ssize_t nargs);
    void bind_keyword(PyObject* name, PyObject* value);
    void check_required() const;

    const Signature& sig_;
    std::array<PyObject*, kMaxParameters> slots_{};
};

template <const Signature& Sig>
class Arguments : private ArgumentSlots {
    template <FixedText Name>
    static constexpr std::size_t kSlot = Sig.slot(Name.view());

public:
    Arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : ArgumentSlots(Sig, args, nargs, kwnames) {}
    Arguments(PyObject* args, PyObject* kwargs) : ArgumentSlots(Sig, args, kwargs) {}

    // Whether the argument was given (None counts as given).
    template <FixedText Name>
    bool given() const {
        return slot(kSlot<Name>) != nullptr;
    }
    // The bound object (borrowed), or null when the argument was not given.
    template <FixedText Name>
    PyObject* object() const {
        return slot(kSlot<Name>);
    }
    // The bound object (borrowed), or null when it was not given or is None.
    template <FixedText Name>
    PyObject* not_none() const {
        PyObject* o = slot(kSlot<Name>);
        return o == Py_None ? nullptr : o;
    }
    // Converts the argument with `convert_fn(PyObject*)`, prefixing TypeErrors.
    template <FixedText Name, class F>
    auto convert(F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
        return convert_slot(kSlot<Name>, std::forward<F>(convert_fn));
    }
    // Converts the argument of a one-parameter signature, whatever its name
    // (callables made from one template over signatures that name it apart).
    template <class F>
    auto convert_sole(F&& convert_fn) const -> decltype(convert_fn(std::declval<PyObject*>())) {
        static_assert(Sig.count == 1, "convert_sole is for a signature of one parameter");
        constexpr std::size_t kOnly = 0;
        return convert_slot(kOnly, std::forward<F>(convert_fn));
    }
    // The same, or nullopt when the argument was not given or is None.
    template <FixedText Name, class F>
    auto convert_optional(F&& convert_fn) const -> std::optional<decltype(convert_fn(std::declval<PyObject*>()))> {
        if (!not_none<Name>()) return std::nullopt;
        return convert<Name>(std::forward<F>(convert_fn));
    }
    // A required argument (or one the caller knows to be given).
    template <class T, FixedText Name>
    T get() const {
        return convert<Name>([](PyObject* o) { return extract<T>(o); });
    }
    // An argument with a default: `fallback` when it was not given.
    template <class T, FixedText Name>
    T get_or(T fallback) const {
        if (!given<Name>()) return fallback;
        return get<T, Name>();
    }
    // An optional argument: absent or None gives nullopt.
    template <class T, FixedText Name>
    std::optional<T> optional() const {
        if (!given<Name>()) return std::nullopt;
        return get<std::optional<T>, Name>();
    }
};

}  // namespace quelt::py
