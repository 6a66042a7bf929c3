/*
 * Turns loosely typed Python sort specifications into SortBy values and defines the SortOrder
 * enumeration. extract_sort_by accepts one key or a list or tuple of keys, and passes each one to
 * one_sort_by. That function tries, in order, a SortBy wrapper, an Expression, a column-name
 * string, a dict, and finally any object with column or expression attributes. Directions go
 * through read_direction, which accepts direction words, SortOrder members or objects whose name
 * attribute is such a word. init_sort_classes creates SortOrder's ASC and DESC members as type
 * attributes, and its int, hash, repr and equality slots read the stored enum value.
 */
#include "python/classes/sort_keys.hpp"

#include "core/expression_helpers.hpp"
#include "core/text.hpp"
#include "python/classes/expression_classes.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/extract.hpp"
#include "python/runtime/sequence.hpp"

namespace quelt::py {

namespace {

constexpr const char* kExpectedSpec =
    "Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]";
constexpr const char* kExpectedDirection = "Expected sort direction 'asc'/'desc' or SortOrder";

// "asc", "ascending", "a" / "desc", "descending", "d", after trimming
// whitespace and lower-casing ASCII letters.
std::optional<bool> parse_direction_word(PyObject* text) {
    // strip() is called through Python, so all Unicode whitespace is removed; lookup_word then
    // compares the ASCII-lowercased text, e.g. ' DESC ' gives true and 'up' gives nullopt.
    Ref trimmed = check(Ref::steal(PyObject_CallMethod(text, "strip", nullptr)));
    return lookup_word<bool>(
        {{"asc", false}, {"ascending", false}, {"a", false}, {"desc", true}, {"descending", true}, {"d", true}},
        ascii_lower(extract_str(trimmed.get())));
}

// The descending flag of a direction value.
bool read_direction(PyObject* v) {
    // A str that is not a direction word is not rejected here; it falls through, has no name
    // attribute, and ends in the TypeError.
    if (PyUnicode_Check(v)) {
        if (auto d = parse_direction_word(v)) return *d;
    }
    if (SortOrderClass::is_instance(v)) return SortOrderClass::object(v)->value == SortOrder::DESC;
    PyObject* name = nullptr;
    int found = PyObject_GetOptionalAttrString(v, "name", &name);
    Ref name_ref = Ref::steal(name);
    if (found < 0) clear_expected_error();
    // A missing or non-str name attribute gives the same TypeError as an unrecognised type.
    if (found <= 0 || !PyUnicode_Check(name)) raise(PyExc_TypeError, kExpectedDirection);
    if (auto d = parse_direction_word(name)) return *d;
    std::string_view text = extract_str(name);
    if (text == "ASC") return false;
    if (text == "DESC") return true;
    // A str name that matches no known word raises ValueError quoting it, e.g. a name of 'UP'.
    raise(PyExc_ValueError, "Invalid sort direction '" + std::string(text) + "'");
}

// The first of `keys` present in the dict (a new reference), or null.
Ref first_key(PyObject* dict, std::initializer_list<const char*> keys) {
    // Keys are tried in the given order, so the earliest alias present wins even when several are
    // set.
    for (const char* key : keys) {
        PyObject* value = nullptr;
        check_status(PyDict_GetItemStringRef(dict, key, &value));
        if (value) return Ref::steal(value);
    }
    return Ref();
}

Ref optional_attribute(PyObject* o, const char* name) {
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttrString(o, name, &value));
    return Ref::steal(value);
}

SortBy from_dict(PyObject* d) {
    SortBy s;
    // Expression aliases are checked before column aliases, so a dict holding both sorts by the
    // expression.
    if (Ref e = first_key(d, {"expression", "by", "expr"})) {
        s.by = extract_expression(e.get());
    } else if (Ref c = first_key(d, {"column_name", "column", "col"})) {
        s.by = col(extract_str(c.get()));
    } else {
        raise(PyExc_TypeError, "Missing 'column_name' or 'expression");
    }
    // Direction and nulls_last are optional; when absent, the fields keep the values SortBy was
    // constructed with.
    if (Ref direction = first_key(d, {"sort_direction", "order", "direction"}))
        s.descending = read_direction(direction.get());
    if (Ref nulls_last = first_key(d, {"nulls_last"})) s.nulls_last = extract<bool>(nulls_last.get());
    return s;
}

SortBy one_sort_by(PyObject* o) {
    if (SortByClass::is_instance(o)) {
        // An object being written elsewhere (its borrow fails) is skipped by this rule.
        auto held = attempt_or([&] { return std::optional<SortBy>(*SortByClass::Shared(o)); },
                               [] { return std::optional<SortBy>(); }, {PyExc_RuntimeError});
        if (held) return std::move(*held);
    }
    if (ExpressionClass::is_instance(o)) return SortBy{extract_expression(o), false, false};
    if (PyUnicode_Check(o)) return SortBy{col(extract_str(o)), false, true};
    if (PyDict_Check(o)) return from_dict(o);
    // The last rule accepts any object with a column or expression attribute; here column is
    // checked first, the reverse of the dict order.
    SortBy s;
    if (Ref c = optional_attribute(o, "column")) {
        s.by = col(extract_str(c.get()));
    } else if (Ref e = optional_attribute(o, "expression")) {
        s.by = extract_expression(e.get());
    } else {
        raise(PyExc_TypeError, kExpectedSpec);
    }
    if (Ref order = optional_attribute(o, "order")) s.descending = read_direction(order.get());
    if (Ref nulls_last = optional_attribute(o, "nulls_last")) s.nulls_last = extract<bool>(nulls_last.get());
    return s;
}

// ---- SortOrder ---------------------------------------------------------------------------

PyObject* sort_order_int(PyObject* self) {
    // int() gives the enum's underlying value: 0 for ASC, 1 for DESC.
    return check(PyLong_FromLong(static_cast<long>(*SortOrderClass::Shared(self))));
}

PyObject* sort_order_repr(PyObject* self) {
    return new_str(*SortOrderClass::Shared(self) == SortOrder::ASC ? "SortOrder.ASC" : "SortOrder.DESC");
}

// SortOrder members never change, so these slots read them without a borrow.
SortOrder order_of(PyObject* o) { return SortOrderClass::object(o)->value; }

// The hash is that same 0 or 1, so equal members hash equally.
Py_hash_t sort_order_hash(PyObject* self) { return static_cast<Py_hash_t>(order_of(self)); }

PyObject* sort_order_richcompare(PyObject* a, PyObject* b, int op) {
    // Only == and != are supported, and ordering comparisons return NotImplemented; a comparison
    // with a non-SortOrder such as the int 0 is left to Python's default, so SortOrder.ASC == 0 is
    // False.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    if (!SortOrderClass::is_instance(b)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = order_of(a) == order_of(b);
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

}  // namespace

std::vector<SortBy> extract_sort_by(PyObject* o) {
    std::vector<SortBy> out;
    // Only lists and tuples are read as several keys; any other value, including a dict, is read
    // as a single key.
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for_each_item(o, "sort keys", [&](PyObject* item) { out.push_back(one_sort_by(item)); });
    } else {
        out.push_back(one_sort_by(o));
    }
    return out;
}

void init_sort_classes() {
    SortByClass::make("_quelt_rs.SortBy", nullptr, {}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
    PyTypeObject* order = SortOrderClass::make("_quelt_rs.SortOrder", nullptr,
                                               {
                                                   {Py_nb_int, reinterpret_cast<void*>(unary<sort_order_int>)},
                                                   {Py_tp_repr, reinterpret_cast<void*>(unary<sort_order_repr>)},
                                                   {Py_tp_hash, reinterpret_cast<void*>(sort_order_hash)},
                                                   {Py_tp_richcompare, reinterpret_cast<void*>(sort_order_richcompare)},
                                               },
                                               Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // ASC and DESC are created once here and stored on the type, because the type itself cannot be
    // instantiated from Python.
    for (auto [name, value] : {std::pair{"ASC", SortOrder::ASC}, std::pair{"DESC", SortOrder::DESC}}) {
        Ref member = Ref::steal(SortOrderClass::create(value));
        set_type_attribute(order, name, member.get());
    }
}

}  // namespace quelt::py
