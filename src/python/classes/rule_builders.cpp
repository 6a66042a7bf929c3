// WhenBuilder -> ThenBuilder -> (ChainedWhenBuilder -> ThenBuilder)* -> Expression.
// No call changes its builder, so any builder may be continued several ways.
#include "python/classes/expression_classes.hpp"
#include "python/classes/rule_values.hpp"
#include "python/runtime/callables.hpp"

namespace quelt::py {

namespace {

// rule_value returns nullopt for any type it does not accept, and that case becomes a TypeError
// with the caller's message; errors raised inside rule_value propagate unchanged.
Expression value_or_raise(PyObject* o, const char* message) {
    auto v = rule_value(o);
    if (!v) raise(PyExc_TypeError, message);
    return std::move(*v);
}

constexpr const char* kThenMessage = "then() value must be Expression, str, int, float, or bool";

// All the builders' methods share these signatures, so then() takes `value` whether it is called
// on a first when or a chained one.
constexpr Signature kThen("then", "value");
constexpr Signature kWhen("when", "condition");
constexpr Signature kOtherwise("otherwise", "value");

// The value is converted first and self is borrowed only for the then() call; the result is a new
// ThenBuilder, and self can still be continued along other branches.
PyObject* when_then(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kThen> a(args, nargs, kw);
    Expression v = value_or_raise(a.object<"value">(), kThenMessage);
    return ThenBuilderClass::create(WhenBuilderClass::Shared(self)->then(std::move(v)));
}

// Same as when_then, but for a builder produced by ThenBuilder.when, so a chain of any length
// alternates between ThenBuilder and ChainedWhenBuilder.
PyObject* chained_then(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kThen> a(args, nargs, kw);
    Expression v = value_or_raise(a.object<"value">(), kThenMessage);
    return ThenBuilderClass::create(ChainedWhenBuilderClass::Shared(self)->then(std::move(v)));
}

// The condition is converted by extract_when_condition, whose errors propagate; the result is a
// new ChainedWhenBuilder that still needs its then().
PyObject* then_when(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kWhen> a(args, nargs, kw);
    Condition c = extract_when_condition(a.object<"condition">());
    return ChainedWhenBuilderClass::create(ThenBuilderClass::Shared(self)->when(std::move(c)));
}

// Ends the chain: the default value closes the rule set, and the result is an ordinary Expression
// rather than another builder.
PyObject* then_otherwise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kOtherwise> a(args, nargs, kw);
    Expression v =
        value_or_raise(a.object<"value">(), "otherwise() value must be Expression, str, int, float, or bool");
    return new_expression(ThenBuilderClass::Shared(self)->otherwise(std::move(v)));
}

// WhenBuilder offers only then(), so each when must be given a value before another clause or a
// default can be added.
PyMethodDef kWhenMethods[] = {
    QUELT_METHOD(
        kThen,
        "Specifies the value to return when the condition is true\n\nAccepts Expression, str, int, float, or bool",
        when_then),
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kChainedWhenMethods[] = {
    QUELT_METHOD(kThen,
                 "Specifies the value to return when the current condition is true\n\n"
                 "Accepts Expression, str, int, float, or bool",
                 chained_then),
    {nullptr, nullptr, 0, nullptr},
};
// Only ThenBuilder can finish a chain, because otherwise() appears in no other method table.
PyMethodDef kThenMethods[] = {
    QUELT_METHOD(kWhen, "Adds another conditional clause to the chain", then_when),
    QUELT_METHOD(
        kOtherwise,
        "Sets a default value and constructs the finished rule set\n\nAccepts Expression, str, int, float, or bool",
        then_otherwise),
    {nullptr, nullptr, 0, nullptr},
};

// Each builder type gets only its method table and cannot be instantiated from Python, so Python
// code receives builders only as results of calls.
template <class Class>
void add_builder(PyObject* module, const char* name, const char* qualified, const char* doc, PyMethodDef* methods) {
    PyTypeObject* type = Class::make(qualified, doc, {{Py_tp_methods, methods}}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
    check_status(PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

void add_rule_builder_classes(PyObject* module) {
    add_builder<WhenBuilderClass>(module, "WhenBuilder", "_quelt_rs.WhenBuilder",
                                  "Builder that requires a `then` clause after a `when` clause", kWhenMethods);
    add_builder<ThenBuilderClass>(module, "ThenBuilder", "_quelt_rs.ThenBuilder",
                                  "Builder that allows chaining more `when` clauses or finishing with `otherwise`",
                                  kThenMethods);
    add_builder<ChainedWhenBuilderClass>(module, "ChainedWhenBuilder", "_quelt_rs.ChainedWhenBuilder",
                                         "Builder for chained when clauses that requires a `then` clause",
                                         kChainedWhenMethods);
}

}  // namespace quelt::py
