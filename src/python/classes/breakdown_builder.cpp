// The breakdown from Python: the arguments of `breakdown` (aggregation
// tuples, level operations written as dicts and tuples), and BreakdownBuilder,
// which holds the expanded levels until to_table_builder() combines them.
#include "python/classes/breakdown_builder.hpp"

#include "core/text.hpp"
#include "python/classes/expression_classes.hpp"
#include "python/classes/sort_keys.hpp"
#include "python/classes/table_builder_class.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/pairs.hpp"

namespace quelt::py {

namespace {

// Raised by every BreakdownBuilder method once to_table_builder() has emptied the optional; held()
// and aggregation_names() are the two places that test for it.
constexpr const char* kConsumed = "BreakdownBuilder already consumed";
constexpr const char* kExpectedOperation = "Expected level operation dict with 'type' key (sort/filter/limit)";

// ---- arguments --------------------------------------------------------------------------------

// The aggregation of `column` named exactly (with case) by `type`.
Aggregation breakdown_aggregation(const std::string& column, const std::string& type) {
    // The type word is matched exactly, case included, unlike read_operation's type key, which is
    // lower-cased first; an empty result becomes a ValueError that names the word as given.
    auto aggregation = aggregation_from_word(ColumnName(column), type, AggregationWords::Exact);
    if (!aggregation) raise(PyExc_ValueError, "Unknown aggregation type: " + type);
    return std::move(*aggregation);
}

// The value of `key` in a dict (a new reference), or null when absent.
Ref dict_item(PyObject* dict, const char* key) {
    // PyDict_GetItemStringRef returns -1 with an exception set, 0 leaving value null when the key
    // is absent, or 1 with a new reference; check_status turns -1 into a C++ exception, and steal
    // takes ownership, so a null Ref means the key is absent.
    PyObject* value = nullptr;
    check_status(PyDict_GetItemStringRef(dict, key, &value));
    return Ref::steal(value);
}

// A level range: a tuple of two non-negative ints (start, end).
std::optional<LevelRange> read_range(PyObject* o) {
    // Wrong shapes give nullopt rather than an error, so read_level_item can try the item's other
    // accepted forms.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return std::nullopt;
    std::uint64_t bounds[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* bound = PyTuple_GET_ITEM(o, i);
        if (!PyLong_Check(bound)) return std::nullopt;
        // The all-ones return value is both a valid bound and the error signal, so PyErr_Occurred
        // tells them apart. Example: (-1, 3) makes the conversion raise OverflowError, which is
        // cleared, and the tuple is simply not a range.
        bounds[i] = PyLong_AsUnsignedLongLong(bound);
        if (bounds[i] == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
            // Negative or beyond 64 bits: not a range.
            clear_expected_error({PyExc_OverflowError});
            return std::nullopt;
        }
    }
    return LevelRange{bounds[0], bounds[1]};
}

// {"type": "sort", "by": ...}, {"type": "filter", "condition": ...} or
// {"type": "limit"[, "limit": n][, "offset": n]}; the type in any case.
LevelOperation read_operation(PyObject* o) {
    // A non-dict and a dict without 'type' both raise the same TypeError, which lists the accepted
    // kinds.
    if (!PyDict_Check(o)) raise(PyExc_TypeError, kExpectedOperation);
    Ref type = dict_item(o, "type");
    if (!type) raise(PyExc_TypeError, kExpectedOperation);
    // The text as given is kept for the error message, while matching uses the lower-cased copy,
    // so 'Sort' and 'SORT' both select sort.
    std::string given = extract<std::string>(type.get());
    std::string word = ascii_lower(given);
    if (word == "sort") {
        Ref by = dict_item(o, "by");
        if (!by) raise(PyExc_TypeError, "Missing 'by' key for sort operation");
        return level::Sort{extract_sort_by(by.get())};
    }
    if (word == "filter") {
        Ref condition = dict_item(o, "condition");
        if (!condition) raise(PyExc_TypeError, "Missing 'condition' key for filter operation");
        return level::Filter{to_condition(extract_expression(condition.get()))};
    }
    if (word == "limit") {
        level::Limit limit;
        // Each key is optional; when one is absent the field keeps level::Limit's default. limit
        // is read as an unsigned 32-bit number and offset as a signed 64-bit one.
        if (Ref n = dict_item(o, "limit")) limit.limit = extract<std::uint32_t>(n.get());
        if (Ref n = dict_item(o, "offset")) limit.offset = extract<std::int64_t>(n.get());
        return limit;
    }
    // Any other word raises ValueError showing the type exactly as it was passed.
    raise(PyExc_ValueError, "Unknown level operation type: " + given);
}

// One item: (levels, operation) with levels None or (start, end); a dict
// with "operation" (and optionally "levels"); or an operation dict itself.
LevelOperationEntry read_level_item(PyObject* item) {
    // A 2-tuple counts as (levels, operation) only when its first element is None or a valid
    // range; otherwise the whole tuple goes to read_operation below, which rejects it because it
    // is not a dict. Example: (None, {'type': 'limit', 'limit': 5}) gives an entry with no range
    // and a Limit of 5.
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
        PyObject* levels = PyTuple_GET_ITEM(item, 0);
        std::optional<LevelRange> range = levels == Py_None ? std::nullopt : read_range(levels);
        if (levels == Py_None || range) return {range, read_operation(PyTuple_GET_ITEM(item, 1))};
    }
    if (PyDict_Check(item)) {
        // PyDict_ContainsString returns -1 on error, so the status is checked before the value is
        // used as a truth value; a dict without 'operation' is read as an operation dict itself.
        int has_operation = PyDict_ContainsString(item, "operation");
        check_status(has_operation);
        if (has_operation) {
            std::optional<LevelRange> range;
            // A 'levels' value that is not a valid range leaves the range empty instead of
            // raising.
            if (Ref levels = dict_item(item, "levels")) range = read_range(levels.get());
            Ref operation = dict_item(item, "operation");
            if (!operation) raise(PyExc_TypeError, "Missing 'operation' key");
            return {range, read_operation(operation.get())};
        }
    }
    return {std::nullopt, read_operation(item)};
}

// A list of items, or one item (a tuple included).
std::vector<LevelOperationEntry> read_level_operations(PyObject* o) {
    std::vector<LevelOperationEntry> out;
    // Only a real list is iterated, so a 2-tuple is never taken as a sequence of two items.
    if (PyList_Check(o)) {
        for_each_item(o, "level operations", [&](PyObject* item) { out.push_back(read_level_item(item)); });
    } else {
        out.push_back(read_level_item(o));
    }
    return out;
}

// ---- BreakdownBuilder --------------------------------------------------------------------------

BreakdownBuilder& held(const BreakdownBuilderClass::Exclusive& builder) {
    // The caller already holds the wrapper exclusively; an empty optional means to_table_builder()
    // has moved the builder out.
    if (!*builder) raise(PyExc_RuntimeError, kConsumed);
    return **builder;
}

constexpr Signature kNumLevels("num_levels");
PyObject* num_levels(PyObject* self) {
    BreakdownBuilderClass::Exclusive builder(self);
    return check(PyLong_FromSize_t(held(builder).num_levels()));
}

constexpr Signature kModifyLevel("modify_level", "level_index", "modifier");
PyObject* modify_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Held for writing while the modifier runs: a modifier that calls back into
    // this builder gets the borrow error, and the level changes only at the end.
    BreakdownBuilderClass::Exclusive builder(self);
    Arguments<kModifyLevel> a(args, nargs, kw);
    auto index = a.get<std::uint64_t, "level_index">();
    PyObject* modifier = a.object<"modifier">();
    BreakdownBuilder& breakdown = held(builder);
    // Per the num_levels doc the level count is the number of grouping keys plus one. Example:
    // with keys [region, category] there are 3 levels, so index 3 raises "Level index 3 out of
    // range (0-2)".
    if (index >= breakdown.num_levels()) {
        raise(PyExc_IndexError, "Level index " + std::to_string(index) + " out of range (0-" +
                                    std::to_string(breakdown.num_levels() - 1) + ")");
    }
    // The modifier receives a new TableBuilder Python object built from the level's table;
    // whatever it does to that object reaches the breakdown only through what it returns.
    Ref level = Ref::steal(TableBuilderClass::create(breakdown.level_table(index)));
    // A failing modifier propagates its exception here, before set_level_table, so the level keeps
    // its old table.
    Ref returned = check(Ref::steal(PyObject_CallOneArg(modifier, level.get())));
    // expect raises unless the returned object is a TableBuilder; its value is read under a shared
    // borrow of that object.
    TableBuilder replacement = *TableBuilderClass::Shared(TableBuilderClass::expect(returned.get()));
    breakdown.set_level_table(index, std::move(replacement));
    return Py_NewRef(self);
}

// The first of: a bool (NumPy's too), an int within 64 bits (or an object
// with __index__), a float (or anything convertible to one), a str.
PredicateValue scalar_value(PyObject* v) {
    std::string_view type = Py_TYPE(v)->tp_name;
    // Tested first because a Python bool is also an int and would otherwise become pv::Int; NumPy
    // bools are recognized by their type name, so no NumPy import is needed.
    if (PyBool_Check(v) || type == "numpy.bool" || type == "numpy.bool_") {
        int truth = PyObject_IsTrue(v);
        check_status(truth);
        return pv::Bool{truth == 1};
    }
    // Conversion failures of a kind that only means "not this type" move on
    // to the next rule; anything else (an interrupt, say) propagates.
    auto not_this_type = [] { clear_expected_error({PyExc_TypeError, PyExc_OverflowError}); };
    // Example: 2**70 passes PyNumber_Index but overflows long long, so the OverflowError is
    // cleared and the value falls through to the float rule, giving about 1.18e21.
    if (!PyFloat_Check(v) && PyIndex_Check(v)) {
        Ref index = Ref::steal(PyNumber_Index(v));
        if (index) {
            long long i = PyLong_AsLongLong(index.get());
            if (!(i == -1 && PyErr_Occurred())) return pv::Int{i};
        }
        not_this_type();
    }
    // Objects whose type defines nb_float, such as decimal.Decimal, are also tried as floats.
    if (PyFloat_Check(v) || PyIndex_Check(v) || (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float)) {
        double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred())) return pv::Dec{d};
        not_this_type();
    }
    // A str is taken as text without parsing, so '3' stays a String.
    if (PyUnicode_Check(v)) return pv::String{std::string(extract_str(v))};
    raise(PyExc_TypeError, "Scalar value must be int, float, str, or bool");
}

constexpr Signature kAddScalarColumn("add_scalar_column", "column_name", "value");
PyObject* add_scalar_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    BreakdownBuilderClass::Exclusive builder(self);
    Arguments<kAddScalarColumn> a(args, nargs, kw);
    auto name = a.get<std::string, "column_name">();
    BreakdownBuilder& breakdown = held(builder);
    // A clashing name is rejected before the value is converted, so the builder is unchanged when
    // this raises.
    raise_unless(breakdown.scalar_column_clash(name), PyExc_ValueError);
    PredicateValue value = scalar_value(a.object<"value">());
    breakdown.add_scalar_column(ColumnName(name), std::move(value));
    return Py_NewRef(self);
}

constexpr Signature kAggregationNames("aggregation_names");
PyObject* aggregation_names(PyObject* self) {
    // Only reads, so a shared borrow suffices; it therefore checks the consumed state itself,
    // because held() takes an Exclusive borrow.
    BreakdownBuilderClass::Shared builder(self);
    if (!*builder) raise(PyExc_RuntimeError, kConsumed);
    const auto& names = (*builder)->aggregation_names();
    // The list is created with its final size, and PyList_SET_ITEM steals each new string into its
    // slot; if new_str raises, the Ref releases the partly filled list.
    Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size()))));
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(names[i].view()));
    }
    return list.release();
}

constexpr Signature kWithBreakdownName("with_breakdown_name", "name");
PyObject* with_breakdown_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    BreakdownBuilderClass::Exclusive builder(self);
    Arguments<kWithBreakdownName> a(args, nargs, kw);
    NodeName name(a.get<std::string_view, "name">());
    held(builder).set_breakdown_name(std::move(name));
    return Py_NewRef(self);
}

constexpr Signature kToTableBuilder("to_table_builder");
PyObject* to_table_builder(PyObject* self) {
    BreakdownBuilderClass::Exclusive builder(self);
    BreakdownBuilder& breakdown = held(builder);
    // The result's object is made first, so that a failure keeps the levels.
    Ref table = Ref::steal(TableBuilderClass::create(TableBuilder({}, Table{}, NodeName())));
    // Moving out of breakdown leaves a moved-from value in the optional, so reset() empties it and
    // every later call raises kConsumed.
    TableBuilderClass::object(table.get())->value = std::move(breakdown).to_table_ops();
    builder->reset();
    return table.release();
}

// CPython stops reading the table at the all-null entry at its end.
PyMethodDef kMethods[] = {
    {kNumLevels.function, noargs<num_levels>, METH_NOARGS,
     method_doc<kNumLevels,
                "Get the number of breakdown levels\n"
                "\n"
                "# Returns\n"
                "The number of levels in this breakdown (always number of grouping keys + 1)">()},
    QUELT_METHOD(kModifyLevel,
                 "Modify a specific breakdown level\n"
                 "\n"
                 "Each level can be modified independently before the breakdown is converted to a table.\n"
                 "\n"
                 "# Arguments\n"
                 "* `level_index` - Index of the level to modify (0 = grand total, 1 = first grouping, etc.)\n"
                 "* `modifier` - Python callable that takes a TableBuilder and returns a modified TableBuilder\n"
                 "\n"
                 "# Returns\n"
                 "Self for method chaining\n"
                 "\n"
                 "# Example\n"
                 "```python\n"
                 "def mark_regions(table):\n"
                 "    return table.with_column(\"marker\", lit_str(\"region\"))\n"
                 "\n"
                 "breakdown = tb.breakdown(\"SALES\", [\"region\", \"category\"], [(\"amount\", \"sum\")])\n"
                 "breakdown.modify_level(1, mark_regions)  # level 1: the regions\n"
                 "```",
                 modify_level),
    QUELT_METHOD(kAddScalarColumn,
                 "Add a scalar column with a constant value to the breakdown result\n"
                 "\n"
                 "# Arguments\n"
                 "* `column_name` - Name of the column to add\n"
                 "* `value` - The constant value (int, float, str, or bool)",
                 add_scalar_column),
    {kAggregationNames.function, noargs<aggregation_names>, METH_NOARGS,
     method_doc<kAggregationNames,
                "Get the list of aggregation column names\n"
                "\n"
                "# Returns\n"
                "List of column names that contain aggregated values">()},
    QUELT_METHOD(kWithBreakdownName,
                 "Set/change the breakdown name\n"
                 "\n"
                 "# Arguments\n"
                 "* `name` - The new name for the breakdown",
                 with_breakdown_name),
    {kToTableBuilder.function, noargs<to_table_builder>, METH_NOARGS,
     method_doc<kToTableBuilder, "Convert the breakdown builder back to a table builder">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

BreakdownArguments receive_breakdown_arguments(const Arguments<kBreakdown>& a) {
    BreakdownArguments out;
    out.name = a.get<std::string, "breakdown_name">();
    out.keys = a.convert<"grouping_keys">(extract_str_list);
    out.aggregations = a.convert<"aggregations">(
        [](PyObject* o) { return extract_pairs(o, extract<std::string>, extract<std::string>); });
    out.filter = a.convert_optional<"filter">(extract_expression);
    // None counts as absent and leaves level_operations null; the operations are only parsed
    // later, in start_breakdown.
    if (PyObject* operations = a.not_none<"level_operations">()) out.level_operations = Ref::borrow(operations);
    out.node_id_separator = a.optional<std::string, "node_id_separator">();
    return out;
}

PyObject* start_breakdown(TableBuilder& table, BreakdownArguments arguments) {
    // The wrapper is allocated before the table is taken, so a failed allocation leaves the table
    // untouched; if a later step raises, the Ref releases this still-empty result.
    Ref result = Ref::steal(BreakdownBuilderClass::create(std::nullopt));
    TableBuilder input = table.into_table_builder();
    std::vector<ColumnName> keys(arguments.keys.begin(), arguments.keys.end());
    std::vector<Aggregation> aggregations;
    // Pairs are converted in order, and the first unknown type aborts with ValueError after the
    // table has already been taken out.
    for (const auto& [column, type] : arguments.aggregations)
        aggregations.push_back(breakdown_aggregation(column, type));
    std::vector<LevelOperationEntry> operations;
    if (arguments.level_operations) operations = read_level_operations(arguments.level_operations.get());
    // Without a filter, cond::True keeps every row.
    Condition filter = arguments.filter ? to_condition(*arguments.filter) : Condition(cond::True{});
    BreakdownBuilderClass::object(result.get())
        ->value.emplace(input.breakdown(arguments.name, keys, std::move(aggregations), std::move(filter),
                                        std::move(operations), std::move(arguments.node_id_separator)));
    return result.release();
}

void add_breakdown_builder(PyObject* module) {
    PyTypeObject* type =
        BreakdownBuilderClass::make("_quelt_rs.BreakdownBuilder", "Python wrapper for BreakdownBuilder",
                                    {{Py_tp_methods, kMethods}}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
    check_status(PyModule_AddObjectRef(module, "BreakdownBuilder", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
