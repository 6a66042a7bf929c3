// Expression and Condition: immutable wrappers of the library values.  Every
// method builds a new expression that shares the receiver's tree, so a call
// costs the same whatever the size of its operands.
#include "python/classes/expression_classes.hpp"

#include "core/text.hpp"
#include "core/tree_json.hpp"
#include "python/classes/classes.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/sequence.hpp"
#include "python/runtime/str_output.hpp"

namespace quelt::py {

// expect raises TypeError for anything that is not an Expression, and the dereference returns the
// wrapped value by value.
Expression extract_expression(PyObject* o) { return *ExpressionClass::Shared(ExpressionClass::expect(o)); }

// Items keep their sequence order, and each one goes through extract_expression, so the first item
// that is not an Expression stops the loop with that error; "Expression" is the item name
// for_each_item uses.
std::vector<Expression> extract_expression_list(PyObject* o) {
    std::vector<Expression> out;
    for_each_item(o, "Expression", [&](PyObject* item) { out.push_back(extract_expression(item)); });
    return out;
}

// A Condition is tested first and returned as is; an Expression is turned into a condition with
// to_condition, so both `col("a").eq_condition(x)` and `col("a") == x` can start a when().
Condition extract_when_condition(PyObject* o) {
    if (ConditionClass::is_instance(o)) return *ConditionClass::Shared(o);
    if (ExpressionClass::is_instance(o)) return to_condition(*ExpressionClass::Shared(o));
    raise(PyExc_TypeError, "when() requires a Condition or boolean Expression");
}

namespace {

// This does no type check, so it relies on its callers: methods are only reached with an
// Expression as self, and the operator slots test is_instance before calling it.
Expression receiver(PyObject* self) { return *ExpressionClass::Shared(self); }

// Conditions get their own Python class with only a repr, unlike Expression.
PyObject* new_condition(Condition c) { return ConditionClass::create(std::move(c)); }

// ---- methods without arguments ----------------------------------------------------

template <class Aggregate>
PyObject* aggregate_method(PyObject* self) {
    // This is used for aggregates whose only field is the operand, for example sum() giving
    // agg::Sum{receiver}.
    return new_expression(aggregate(Aggregate{receiver(self)}));
}
// Min, Max, Count, StandardDeviation and Variance take one more field, fixed here to false or 1,
// and Python cannot set it.
PyObject* min_method(PyObject* self) { return new_expression(aggregate(agg::Min{receiver(self), false})); }
PyObject* max_method(PyObject* self) { return new_expression(aggregate(agg::Max{receiver(self), false})); }
PyObject* count_method(PyObject* self) { return new_expression(aggregate(agg::Count{receiver(self), false})); }
PyObject* std_method(PyObject* self) { return new_expression(aggregate(agg::StandardDeviation{receiver(self), 1})); }
PyObject* var_method(PyObject* self) { return new_expression(aggregate(agg::Variance{receiver(self), 1})); }
PyObject* abs_method(PyObject* self) { return new_expression(math_fn(math::Abs{receiver(self)})); }
PyObject* null_method(PyObject* self) { return new_expression(null(receiver(self))); }
PyObject* uppercase_method(PyObject* self) { return new_expression(string_fn(str::Uppercase{receiver(self)})); }
PyObject* lowercase_method(PyObject* self) { return new_expression(string_fn(str::Lowercase{receiver(self)})); }
// is_null and is_null_condition build the same cond::IsEmpty test: the first wraps it back into an
// Expression, the second returns a Condition object.
PyObject* is_null_method(PyObject* self) { return new_expression(to_expression(cond::IsEmpty{receiver(self)})); }
PyObject* is_null_condition_method(PyObject* self) { return new_condition(cond::IsEmpty{receiver(self)}); }

// ---- methods with arguments -------------------------------------------------------

constexpr Signature kRound("round", "decimals");
// The rounding mode is always HalfAwayFromZero and cannot be chosen from Python, and decimals is
// read as std::uint32_t.
PyObject* round_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kRound> a(args, nargs, kw);
    auto decimals = a.get<std::uint32_t, "decimals">();
    return new_expression(expr::Round{receiver(self), decimals, RoundMode::HalfAwayFromZero});
}

constexpr Signature kSort("sort", "descending=False", "nulls_last=False", "maintain_order=False");
// Each flag is read on its own with false as default, so sort() with no arguments sorts ascending
// with nulls first and without keeping order.
PyObject* sort_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kSort> a(args, nargs, kw);
    SortOptions options;
    options.descending = a.get_or<bool, "descending">(false);
    options.nulls_last = a.get_or<bool, "nulls_last">(false);
    options.maintain_order = a.get_or<bool, "maintain_order">(false);
    return new_expression(expr::Sort{receiver(self), options});
}

constexpr Signature kRank("rank", "method='average'", "descending=False", "seed=None");
// Every argument is converted before the method word is checked, so a wrong type for descending or
// seed is reported before an unknown method; the error lists the words rank_method_words returns.
PyObject* rank_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kRank> a(args, nargs, kw);
    std::string method = a.get_or<std::string, "method">("average");
    bool descending = a.get_or<bool, "descending">(false);
    auto seed = a.optional<std::uint64_t, "seed">();
    auto parsed = rank_method_from_word(method);
    if (!parsed) raise(PyExc_ValueError, "Invalid rank method '" + method + "'. Use: " + rank_method_words());
    return new_expression(rank(receiver(self), *parsed, descending, seed));
}

constexpr Signature kOver("over", "partition_by=None", "order_by=None", "order_descending=False",
                          "order_nulls_last=False", "mapping='groups_to_rows'");
// The mapping is matched after ascii_lower, so "Groups_To_Rows" and "GroupsToRows" both become
// GroupsToRows. The ordering is only built when order_by is given, so order_descending and
// order_nulls_last have no effect without it.
PyObject* over_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kOver> a(args, nargs, kw);
    auto partition_by = a.convert_optional<"partition_by">(extract_expression_list);
    auto order_by = a.convert_optional<"order_by">(extract_expression_list);
    bool descending = a.get_or<bool, "order_descending">(false);
    bool nulls_last = a.get_or<bool, "order_nulls_last">(false);
    std::string mapping = a.get_or<std::string, "mapping">("groups_to_rows");
    auto window = lookup_word<WindowMapping>({{"groups_to_rows", WindowMapping::GroupsToRows},
                                              {"groupstorows", WindowMapping::GroupsToRows},
                                              {"explode", WindowMapping::Explode}},
                                             ascii_lower(mapping));
    if (!window) raise(PyExc_ValueError, "Invalid window mapping '" + mapping + "'. Use: groups_to_rows or explode");
    std::optional<std::pair<std::vector<Expression>, SortOptions>> ordering;
    if (order_by) ordering.emplace(std::move(*order_by), SortOptions{descending, nulls_last, false});
    return new_expression(over_with_options(receiver(self), std::move(partition_by), std::move(ordering), *window));
}

constexpr Signature kCoalesce("coalesce", "others");
// attempt_or first tries `others` as a sequence of Expressions; if that fails it tries a single
// Expression, so coalesce([b, c]) gives fallbacks [b, c] and coalesce(b) gives [b], and only the
// second attempt's error reaches Python.
PyObject* coalesce_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kCoalesce> a(args, nargs, kw);
    // Not a list of expressions: a single expression, or the error of that attempt.
    std::vector<Expression> fallbacks =
        attempt_or([&] { return extract_expression_list(a.object<"others">()); },
                   [&] { return std::vector<Expression>{a.convert<"others">(extract_expression)}; });
    return new_expression(coalesce(receiver(self), std::move(fallbacks)));
}

// String functions with one expression operand.
constexpr Signature kZfill("zfill", "len");
constexpr Signature kStripChars("strip_chars", "chars");
constexpr Signature kStripCharsEnd("strip_chars_end", "chars");
constexpr Signature kStripCharsStart("strip_chars_start", "chars");
constexpr Signature kStripPrefix("strip_prefix", "prefix");
constexpr Signature kStripSuffix("strip_suffix", "suffix");

// The one operand is taken with convert_sole whatever its parameter name, and it must be an
// Expression: zfill's `len` and the strip methods' characters are Expressions, not plain ints or
// strings.
template <class Fn, const Signature& Sig>
PyObject* string_operand_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<Sig> a(args, nargs, kw);
    Expression operand = a.convert_sole(extract_expression);
    return new_expression(string_fn(Fn{receiver(self), std::move(operand)}));
}

// replace / replace_all / replace_n share their argument handling; only
// replace_n takes the count from its caller.
constexpr Signature kReplace("replace", "pattern", "value", "literal");
constexpr Signature kReplaceAll("replace_all", "pattern", "value", "literal");
constexpr Signature kReplaceN("replace_n", "pattern", "value", "literal", "n");

// `n` is the caller's count, or for replace_n its argument.
template <const Signature& Sig>
PyObject* build_replace(PyObject* self, const Arguments<Sig>& a, std::optional<std::int64_t> n) {
    Expression pattern = a.template convert<"pattern">(extract_expression);
    Expression value = a.template convert<"value">(extract_expression);
    // literal is a required bool with no default, so all three methods need it.
    bool literal = a.template get<bool, "literal">();
    if constexpr (&Sig == &kReplaceN) n = a.template optional<std::int64_t, "n">();
    return new_expression(string_fn(str::ReplaceN{receiver(self), std::move(pattern), std::move(value), literal, n}));
}
PyObject* replace_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return build_replace(self, Arguments<kReplace>(args, nargs, kw), 1);
}
PyObject* replace_all_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return build_replace(self, Arguments<kReplaceAll>(args, nargs, kw), std::nullopt);
}
PyObject* replace_n_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return build_replace(self, Arguments<kReplaceN>(args, nargs, kw), std::nullopt);
}

// contains / starts_with / ends_with: a condition-valued expression.
constexpr Signature kContains("contains", "other");
constexpr Signature kStartsWith("starts_with", "other");
constexpr Signature kEndsWith("ends_with", "other");

template <class Test, const Signature& Sig>
PyObject* text_test_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<Sig> a(args, nargs, kw);
    std::string other = a.template get<std::string, "other">();
    return new_expression(to_expression(Test{receiver(self), std::move(other), false}));
}

// eq_condition and friends: a Condition object.
constexpr Signature kEqCondition("eq_condition", "other");
constexpr Signature kLtCondition("lt_condition", "other");
constexpr Signature kLeCondition("le_condition", "other");
constexpr Signature kGtCondition("gt_condition", "other");
constexpr Signature kGeCondition("ge_condition", "other");

template <class Compare, const Signature& Sig>
PyObject* condition_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<Sig> a(args, nargs, kw);
    Expression other = a.template convert<"other">(extract_expression);
    if constexpr (std::is_same_v<Compare, cond::Equals>) {
        return new_condition(cond::Equals{receiver(self), std::move(other), false});
    } else {
        return new_condition(Compare{receiver(self), std::move(other)});
    }
}

// ---- operators ----------------------------------------------------------------------

// Both operands must be Expressions; anything else defers to Python.
template <BinaryOperator Op>
PyObject* arithmetic(PyObject* a, PyObject* b) {
    // Returning NotImplemented lets Python try the other operand's reflected method, so `col("a")
    // + 1` ends in TypeError and a number must be wrapped first, for example with lit_int.
    if (!ExpressionClass::is_instance(a) || !ExpressionClass::is_instance(b)) Py_RETURN_NOTIMPLEMENTED;
    return new_expression(binary(Op, receiver(a), receiver(b)));
}

template <class Connective>
PyObject* connective(PyObject* a, PyObject* b) {
    if (!ExpressionClass::is_instance(a) || !ExpressionClass::is_instance(b)) Py_RETURN_NOTIMPLEMENTED;
    return new_expression(to_expression(Connective{{to_condition(receiver(a)), to_condition(receiver(b))}}));
}

// This needs no type check, because the unary slot is only reached with an Expression.
PyObject* invert(PyObject* a) { return new_expression(to_expression(negate(to_condition(receiver(a))))); }

// Unlike the other slots, this is not wrapped by unary or binary, so guard is called here. `!=` is
// a negated Equals, and the default branch covers only Py_GE. The result is always an Expression,
// never a bool.
PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    return guard([&]() -> PyObject* {
        if (!ExpressionClass::is_instance(a) || !ExpressionClass::is_instance(b)) Py_RETURN_NOTIMPLEMENTED;
        Expression l = receiver(a), r = receiver(b);
        Condition c = [&]() -> Condition {
            switch (op) {
                case Py_EQ: return cond::Equals{l, r, false};
                case Py_NE: return negate(cond::Equals{l, r, false});
                case Py_LT: return cond::Less{l, r};
                case Py_LE: return cond::LessOrEqual{l, r};
                case Py_GT: return cond::Greater{l, r};
                default: return cond::GreaterOrEqual{l, r};
            }
        }();
        return new_expression(to_expression(std::move(c)));
    });
}

// ---- repr -----------------------------------------------------------------------------

// "Expression(<compact JSON>)", written straight into the str.
template <class T>
PyObject* json_repr(std::string_view type, const T& value) {
    // The type name, the compact JSON and the brackets are appended into one StrOutput, and finish
    // receives the writer's ascii() flag.
    StrOutput out(64);
    out.append(type);
    out.append("(");
    json::Writer w(out);
    (void)tree::write_json(w, value);  // expressions hold no generic node kind, whose writer alone can fail
    out.append(")");
    return out.finish(w.ascii());
}

// An Expression is always true, as Python objects are by default.  Python's
// `and`, `or`, `not` and `if` only ask for that truth, so a condition written
// with them silently drops the other operand: warn, attributed to the caller's
// line (stacklevel 1 from a slot is the Python frame that asked), so the
// default filter shows it once per place.
int expression_bool(PyObject*) {
    // This returns 1 (true) after warning; if the warning filter turns the warning into an
    // exception, it returns -1 so that the exception propagates instead of a truth value.
    return PyErr_WarnEx(PyExc_UserWarning,
                        "an Expression is always true; combine conditions with & and |, not 'and'/'or'", 1) < 0
               ? -1
               : 1;
}

// Both reprs share json_repr and differ only in the type name and in which wrapper holds the
// value.
PyObject* expression_repr(PyObject* self) { return json_repr("Expression", receiver(self)); }
PyObject* condition_repr(PyObject* self) { return json_repr("Condition", *ConditionClass::Shared(self)); }

// The table ends with the all-null entry Python requires; every method here returns a new object
// and leaves the receiver unchanged.
PyMethodDef kExpressionMethods[] = {
    QUELT_NOARGS("sum", "Sum aggregation", aggregate_method<agg::Sum>),
    QUELT_NOARGS("mean", "Average aggregation", aggregate_method<agg::Mean>),
    QUELT_NOARGS("median", "Median aggregation", aggregate_method<agg::Median>),
    QUELT_NOARGS("min", "Minimum aggregation", min_method),
    QUELT_NOARGS("max", "Maximum aggregation", max_method),
    QUELT_NOARGS("count", "Count aggregation", count_method),
    QUELT_NOARGS("first", "First value in group", aggregate_method<agg::First>),
    QUELT_NOARGS("last", "Last value in group", aggregate_method<agg::Last>),
    QUELT_NOARGS("product", "Product of values", aggregate_method<agg::Product>),
    QUELT_NOARGS("std", "Standard deviation aggregation", std_method),
    QUELT_NOARGS("var", "Variance aggregation", var_method),
    QUELT_NOARGS("n_unique", "Returns the number of unique (distinct) values", aggregate_method<agg::NUnique>),
    QUELT_NOARGS("abs", "Calculate absolute value", abs_method),
    QUELT_NOARGS("null", "Converts all values to null while preserving the datatype", null_method),
    QUELT_NOARGS("uppercase", "Convert string to uppercase", uppercase_method),
    QUELT_NOARGS("lowercase", "Convert string to lowercase", lowercase_method),
    QUELT_NOARGS("is_null", "True if the value is null or empty", is_null_method),
    QUELT_NOARGS("is_null_condition", "True if the value is null or empty", is_null_condition_method),
    QUELT_METHOD(kRound, "Round to the specified number of decimal places", round_method),
    QUELT_METHOD(kSort, "Sort expression with flexible options", sort_method),
    QUELT_METHOD(kRank, "Rank values with flexible options", rank_method),
    QUELT_METHOD(kOver, "Apply a window function over partitions with optional ordering", over_method),
    QUELT_METHOD(kCoalesce, "Returns the first non-null value from the given expressions.", coalesce_method),
    QUELT_METHOD(kZfill, "Pad string with leading zeros to reach specified length",
                 string_operand_method<str::Zfill, kZfill>),
    QUELT_METHOD(kReplace, "Replace the first occurrence of a pattern with a value", replace_method),
    QUELT_METHOD(kReplaceAll, "Replace all occurrences of a pattern with a value", replace_all_method),
    QUELT_METHOD(kReplaceN, "Replace n occurrences of a pattern with a value", replace_n_method),
    QUELT_METHOD(kStripChars, "Remove leading and trailing occurrences of specified characters",
                 string_operand_method<str::StripChars, kStripChars>),
    QUELT_METHOD(kStripCharsEnd, "Remove trailing occurrences of specified characters",
                 string_operand_method<str::StripCharsEnd, kStripCharsEnd>),
    QUELT_METHOD(kStripCharsStart, "Remove leading occurrences of specified characters",
                 string_operand_method<str::StripCharsStart, kStripCharsStart>),
    QUELT_METHOD(kStripPrefix, "Remove an exact substring prefix if present",
                 string_operand_method<str::StripPrefix, kStripPrefix>),
    QUELT_METHOD(kStripSuffix, "Remove an exact substring suffix if present",
                 string_operand_method<str::StripSuffix, kStripSuffix>),
    QUELT_METHOD(kContains, "Check if string contains substring", text_test_method<cond::Contains, kContains>),
    QUELT_METHOD(kStartsWith, "Check if string starts with substring", text_test_method<cond::StartsWith, kStartsWith>),
    QUELT_METHOD(kEndsWith, "Check if string ends with substring", text_test_method<cond::EndsWith, kEndsWith>),
    QUELT_METHOD(kEqCondition, "Creates an equality condition (for use with when())",
                 condition_method<cond::Equals, kEqCondition>),
    QUELT_METHOD(kLtCondition, "Creates a less-than condition (for use with when())",
                 condition_method<cond::Less, kLtCondition>),
    QUELT_METHOD(kLeCondition, "Creates a less-than-or-equal condition (for use with when())",
                 condition_method<cond::LessOrEqual, kLeCondition>),
    QUELT_METHOD(kGtCondition, "Creates a greater-than condition (for use with when())",
                 condition_method<cond::Greater, kGtCondition>),
    QUELT_METHOD(kGeCondition, "Creates a greater-than-or-equal condition (for use with when())",
                 condition_method<cond::GreaterOrEqual, kGeCondition>),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_expression_classes(PyObject* module) {
    // Python code cannot call Expression() or Condition() because of DISALLOW_INSTANTIATION, so
    // objects come only from the module functions and methods. Hashing is disabled because `==`
    // returns an Expression, which means Expressions cannot be set members or dict keys.
    PyTypeObject* expression = ExpressionClass::make(
        "_quelt_rs.Expression", "Python wrapper for expressions with full operation support",
        {
            {Py_tp_methods, kExpressionMethods},
            {Py_tp_repr, reinterpret_cast<void*>(unary<expression_repr>)},
            {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
            {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
            {Py_nb_add, reinterpret_cast<void*>(binary<arithmetic<BinaryOperator::Add>>)},
            {Py_nb_subtract, reinterpret_cast<void*>(binary<arithmetic<BinaryOperator::Subtract>>)},
            {Py_nb_multiply, reinterpret_cast<void*>(binary<arithmetic<BinaryOperator::Multiply>>)},
            {Py_nb_true_divide, reinterpret_cast<void*>(binary<arithmetic<BinaryOperator::Divide>>)},
            {Py_nb_and, reinterpret_cast<void*>(binary<connective<cond::And>>)},
            {Py_nb_or, reinterpret_cast<void*>(binary<connective<cond::Or>>)},
            {Py_nb_invert, reinterpret_cast<void*>(unary<invert>)},
            {Py_nb_bool, reinterpret_cast<void*>(expression_bool)},
        },
        Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // PyModule_AddObjectRef makes the module hold its own reference, and check_status turns a
    // negative result into a Python error.
    check_status(PyModule_AddObjectRef(module, "Expression", reinterpret_cast<PyObject*>(expression)));

    // Only a repr slot is given to Condition here, so the operators &, |, ~ and the comparisons
    // are defined on Expression alone.
    PyTypeObject* condition = ConditionClass::make("_quelt_rs.Condition", "Python wrapper for Condition",
                                                   {{Py_tp_repr, reinterpret_cast<void*>(unary<condition_repr>)}},
                                                   Py_TPFLAGS_DISALLOW_INSTANTIATION);
    check_status(PyModule_AddObjectRef(module, "Condition", reinterpret_cast<PyObject*>(condition)));
}

}  // namespace quelt::py
