#include "python/classes/rule_values.hpp"

#include <cstring>

#include "core/expression_helpers.hpp"
#include "python/classes/expression_classes.hpp"
#include "python/runtime/datetime_api.hpp"
#include "python/runtime/extract.hpp"

namespace quelt::py {

namespace {

bool is_numpy_bool(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    const char* name = type->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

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

std::optional<double> as_double(PyObject* o) {
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return std::nullopt;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        clear_expected_error({PyExc_TypeError, PyExc_OverflowError});
        return std::nullopt;
    }
    return d;
}

// The fields of a date and a date-time, in the order they are read and checked.
constexpr const char* kFieldNames[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
constexpr std::size_t kDateFields = 3;
constexpr std::size_t kDateTimeFields = 7;

// Stores field `i` into `dt` when `v` fits its C++ field (the microseconds
// become nanoseconds, so they must lie within one second); returns whether
// it did.  A value that does not fit is out of range for any calendar.
bool store_field(DateTime& dt, std::size_t i, long long v) {
    if (i == 0) {
        if (v < INT32_MIN || v > INT32_MAX) return false;
        dt.date.year = static_cast<std::int32_t>(v);
        return true;
    }
    if (i == 6) {
        if (v < 0 || v > 999'999) return false;
        dt.nanosecond = static_cast<std::uint32_t>(v) * 1000u;
        return true;
    }
    std::uint8_t* bytes[] = {nullptr, &dt.date.month, &dt.date.day, &dt.hour, &dt.minute, &dt.second};
    if (v < 0 || v > 255) return false;
    *bytes[i] = static_cast<std::uint8_t>(v);
    return true;
}

// Reads the first `count` fields of a date or date-time object and checks
// them; ValueError `invalid` + the reason otherwise.  The fields are read at
// full width (any int, or an object with __index__; errors of the access or
// the conversion propagate), all of them before any check, and the message
// names the first wrong field with the value as the object gave it.
DateTime read_fields(PyObject* o, std::size_t count, const char* invalid) {
    Ref values[kDateTimeFields];
    for (std::size_t i = 0; i < count; ++i) {
        Ref value = check(Ref::steal(PyObject_GetAttrString(o, kFieldNames[i])));
        values[i] = check(Ref::steal(PyNumber_Index(value.get())));
    }
    // Fields not stored yet keep the defaults, which are valid: checking
    // `dt` checks the fields stored so far.
    DateTime dt;
    auto check_stored = [&] {
        Status valid = count == kDateFields ? validate(dt.date) : validate(dt);
        if (!valid) raise(PyExc_ValueError, invalid + valid.error());
    };
    for (std::size_t i = 0; i < count; ++i) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(values[i].get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        if (!overflow && store_field(dt, i, v)) continue;
        // An earlier field's own error comes first.
        check_stored();
        Ref text = check(Ref::steal(PyObject_Str(values[i].get())));
        raise(PyExc_ValueError, std::string(invalid) + kFieldNames[i] + " " + std::string(extract_str(text.get())) +
                                    (i == 2 ? " is out of range for the month" : " is out of range"));
    }
    check_stored();
    return dt;
}

}  // namespace

Expression date_literal(PyObject* o) {
    if (!is_date(o)) raise(PyExc_TypeError, "lit_date() requires a datetime.date object");
    return value(pv::Date{read_fields(o, kDateFields, "Invalid date: ").date});
}

Expression date_time_literal(PyObject* o) {
    if (!is_datetime(o)) raise(PyExc_TypeError, "lit_datetime() requires a datetime.datetime object");
    return value(pv::DateTime{read_fields(o, kDateTimeFields, "Invalid datetime: ")});
}

std::optional<Expression> rule_value(PyObject* o) {
    if (ExpressionClass::is_instance(o)) return extract_expression(o);
    if (PyBool_Check(o) || is_numpy_bool(o)) {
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
    if (PyBool_Check(o)) return value(pv::Bool{o == Py_True});
    if (auto i = as_i64(o)) return value(pv::Int{*i});
    if (auto d = as_double(o)) return value(pv::Dec{*d});
    if (PyUnicode_Check(o)) return value(pv::String{std::string(extract_str(o))});
    return std::nullopt;
}

}  // namespace quelt::py
