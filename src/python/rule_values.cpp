/*
 * Converts Python values into Expressions for rules and literals. rule_value passes Expression
 * instances through and reads bools (numpy's too), str, ints that fit in 64 bits, and then
 * anything float-convertible. literal_value tests datetime before date, because a datetime is also
 * a date, and then reads bools, ints, floats and str. Dates are read field by field, squeezed into
 * the C++ field types and checked by validate, which raises ValueError with its message. Each
 * entry point returns nullopt when no case fits.
 */
#include "python/rule_values.hpp"

#include <cstring>

#include "core/expression_helpers.hpp"
#include "python/datetime_api.hpp"
#include "python/expression_classes.hpp"
#include "python/extract.hpp"

namespace quelt::py {

namespace {

// Matches numpy's bool type by its name under both spellings, so numpy itself is never imported.
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    const char* name = type->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Accepts ints and objects with __index__, but not floats. An int outside the int64 range, such as
// 2**63, gives nullopt, so callers fall through to as_double and get a Dec.
std::optional<std::int64_t> as_i64(PyObject* o) {
    if (!PyLong_Check(o) && (PyFloat_Check(o) || !PyIndex_Check(o))) return std::nullopt;
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        clear_expected_error({PyExc_TypeError, PyExc_OverflowError});
        return std::nullopt;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    if (overflow) return std::nullopt;
    return v;
}

// Anything PyFloat_AsDouble accepts converts; str and bytes are turned away first. A TypeError or
// OverflowError there means "not a number" and gives nullopt.
std::optional<double> as_double(PyObject* o) {
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return std::nullopt;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        clear_expected_error({PyExc_TypeError, PyExc_OverflowError});
        return std::nullopt;
    }
    return d;
}

// Reads an int attribute (errors of the access or conversion propagate).
long attribute(PyObject* o, const char* name) {
    Ref value = check(Ref::steal(PyObject_GetAttrString(o, name)));
    long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

Date read_date(PyObject* o) {
    long y = attribute(o, "year"), m = attribute(o, "month"), d = attribute(o, "day");
    // Fields outside the range of the C++ types are out of range for a date too.
    auto clamp8 = [](long v) { return static_cast<std::uint8_t>(v < 0 || v > 255 ? 0 : v); };
    return Date{static_cast<std::int32_t>(y < INT32_MIN || y > INT32_MAX ? 0 : y), clamp8(m), clamp8(d)};
}

}  // namespace

Expression date_literal(PyObject* o) {
    if (!is_date(o)) raise(PyExc_TypeError, "lit_date() requires a datetime.date object");
    Date date = read_date(o);
    if (auto error = validate(date)) raise(PyExc_ValueError, "Invalid date: " + *error);
    return value(pv::Date{date});
}

Expression date_time_literal(PyObject* o) {
    if (!is_datetime(o)) raise(PyExc_TypeError, "lit_datetime() requires a datetime.datetime object");
    DateTime dt;
    dt.date = read_date(o);
    long fields[4] = {attribute(o, "hour"), attribute(o, "minute"), attribute(o, "second"),
                      attribute(o, "microsecond")};
    // Time fields outside 0..255 become 255, which is above any hour, minute or second. A plain
    // cast would wrap 256 to 0, a valid hour.
    auto clamp8 = [](long v) { return static_cast<std::uint8_t>(v < 0 || v > 255 ? 255 : v); };
    dt.hour = clamp8(fields[0]);
    dt.minute = clamp8(fields[1]);
    dt.second = clamp8(fields[2]);
    // Microseconds become nanoseconds, e.g. 250000 gives 250000000. Values outside 0..999999
    // become 1000000000, one past the last nanosecond of a second.
    dt.nanosecond = fields[3] < 0 || fields[3] > 999'999 ? 1'000'000'000u : static_cast<std::uint32_t>(fields[3]) * 1000u;
    if (auto error = validate(dt)) raise(PyExc_ValueError, "Invalid datetime: " + *error);
    return value(pv::DateTime{dt});
}

std::optional<Expression> rule_value(PyObject* o) {
    if (ExpressionClass::is_instance(o)) return extract_expression(o);
    if (PyBool_Check(o) || is_numpy_bool(o)) {
        // numpy bools are read through their truth value; a negative result means the call failed.
        int truth = PyObject_IsTrue(o);
        if (truth < 0) throw ErrorAlreadySet{};
        return value(pv::Bool{truth == 1});
    }
    if (PyUnicode_Check(o)) return value(pv::String{std::string(extract_str(o))});
    if (auto i = as_i64(o)) return value(pv::Int{*i});
    if (auto d = as_double(o)) return value(pv::Dec{*d});
    return std::nullopt;
}

std::optional<Expression> literal_value(PyObject* o) {
    if (is_datetime(o)) return date_time_literal(o);
    if (is_date(o)) return date_literal(o);
    // Comparing with Py_True suffices because True and False are the only bool instances.
    if (PyBool_Check(o)) return value(pv::Bool{o == Py_True});
    if (auto i = as_i64(o)) return value(pv::Int{*i});
    if (auto d = as_double(o)) return value(pv::Dec{*d});
    if (PyUnicode_Check(o)) return value(pv::String{std::string(extract_str(o))});
    return std::nullopt;
}

}  // namespace quelt::py
