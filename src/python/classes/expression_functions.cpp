// Module functions that start expressions: column references, literals,
// rule sets, row numbers and the row count.
#include "python/classes/expression_classes.hpp"
#include "python/classes/rule_values.hpp"
#include "python/runtime/callables.hpp"

namespace quelt::py {

namespace {

// Each function gets its own Signature because Arguments<Sig> parses against it and QUELT_FUNCTION
// builds the table entry from it, so col, left_col and right_col stay separate even though each
// takes only `name`.
constexpr Signature kCol("col", "name");
constexpr Signature kLeftCol("left_col", "name");
constexpr Signature kRightCol("right_col", "name");

template <const Signature& Sig>
PyObject* column(const NodeName& node, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<Sig> a(args, nargs, kw);
    return new_expression(node_ref(ValueNodeRef(node, ColumnName(a.template get<std::string_view, "name">()))));
}

// A default-constructed NodeName, so the reference names no table.
PyObject* col_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return column<kCol>(NodeName(), args, nargs, kw);
}
// left_col and right_col differ from col only in the node name, which is the value returned by
// left_table_sentinel or right_table_sentinel; nothing here turns it into a real table name.
PyObject* left_col_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return column<kLeftCol>(left_table_sentinel(), args, nargs, kw);
}
PyObject* right_col_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return column<kRightCol>(right_table_sentinel(), args, nargs, kw);
}

constexpr Signature kLitStr("lit_str", "value");
constexpr Signature kLitInt("lit_int", "value");
constexpr Signature kLitFloat("lit_float", "value");
constexpr Signature kLitBool("lit_bool", "value");
constexpr Signature kLitDate("lit_date", "value");
constexpr Signature kLitDatetime("lit_datetime", "value");
constexpr Signature kLitValue("lit_value", "value");

// A literal of one fixed Python type: Literal holds what extract<T> gives.
template <class Literal, class T, const Signature& Sig>
PyObject* typed_literal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The literal is built straight from the converted argument: lit_int(5) reads 5 as
    // std::int64_t and yields value(pv::Int{5}), and lit_float reads a double into pv::Dec.
    Arguments<Sig> a(args, nargs, kw);
    return new_expression(value(Literal{a.template get<T, "value">()}));
}

// Dates and datetimes pass the raw object on, so date_literal and date_time_literal do the
// conversion themselves.
PyObject* lit_date_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kLitDate> a(args, nargs, kw);
    return new_expression(date_literal(a.object<"value">()));
}
PyObject* lit_datetime_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kLitDatetime> a(args, nargs, kw);
    return new_expression(date_time_literal(a.object<"value">()));
}
// literal_value picks the literal kind from the object's Python type; an empty result means no
// supported type matched and becomes the TypeError below.
PyObject* lit_value_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kLitValue> a(args, nargs, kw);
    auto literal = literal_value(a.object<"value">());
    if (!literal) raise(PyExc_TypeError, "lit() accepts int, float, str, bool, date, or datetime");
    return new_expression(std::move(*literal));
}

constexpr Signature kWhenCondition("when_condition", "condition");
// The condition goes through extract_when_condition, so a boolean Expression is accepted as well
// as a Condition, and the result is a WhenBuilder rather than an Expression.
PyObject* when_condition_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kWhenCondition> a(args, nargs, kw);
    return WhenBuilderClass::create(when_condition(extract_when_condition(a.object<"condition">())));
}

constexpr Signature kRowIndex("row_index", "offset=None");
// The offset defaults to 0: row_index() gives RowNumber{0} and row_index(offset=5) gives
// RowNumber{5}.
PyObject* row_index_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kRowIndex> a(args, nargs, kw);
    return new_expression(expr::RowNumber{a.optional<std::int64_t, "offset">().value_or(0)});
}

// This takes no arguments, so it is registered by hand with METH_NOARGS through noargs<len_fn>
// instead of through a Signature.
PyObject* len_fn(PyObject*) { return new_expression(aggregate(agg::Len{})); }

}  // namespace

// The table ends with the all-null entry Python requires; the hand-written len entry casts through
// void (*)() because noargs<len_fn> does not have the PyCFunction type, and its doc string starts
// with "len()\n--\n\n", the form Python reads as the text signature.
PyMethodDef kExpressionFunctions[] = {
    QUELT_FUNCTION(kCol, "Create a column reference expression", col_fn),
    QUELT_FUNCTION(kLeftCol,
                   "Create a column reference to a column from the left table in a join context.\n\n"
                   "The table name \"__LEFT__\" will be replaced with the actual left table name during the join "
                   "operation.",
                   left_col_fn),
    QUELT_FUNCTION(kRightCol,
                   "Create a column reference to a column from the right table in a join context.\n\n"
                   "The table name \"__RIGHT__\" will be replaced with the actual right table name during the join "
                   "operation.",
                   right_col_fn),
    QUELT_FUNCTION(kLitStr, "Create a literal string expression", typed_literal<pv::String, std::string, kLitStr>),
    QUELT_FUNCTION(kLitInt, "Create a literal integer expression", typed_literal<pv::Int, std::int64_t, kLitInt>),
    QUELT_FUNCTION(kLitFloat, "Create a literal float expression", typed_literal<pv::Dec, double, kLitFloat>),
    QUELT_FUNCTION(kLitBool, "Create a literal boolean expression", typed_literal<pv::Bool, bool, kLitBool>),
    QUELT_FUNCTION(kLitDate, "Create a literal date expression from a Python date object", lit_date_fn),
    QUELT_FUNCTION(kLitDatetime, "Create a literal datetime expression from a Python datetime object", lit_datetime_fn),
    QUELT_FUNCTION(kLitValue, "Create a literal expression from various Python types", lit_value_fn),
    QUELT_FUNCTION(kWhenCondition, "Creates a new conditional expression builder starting with a `when` clause",
                   when_condition_fn),
    QUELT_FUNCTION(kRowIndex, "Create an expression containing the index of the current row", row_index_fn),
    {"len", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noargs<len_fn>)), METH_NOARGS,
     "len()\n--\n\nCreate an expression that returns the number of rows (length) in the current context."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quelt::py
