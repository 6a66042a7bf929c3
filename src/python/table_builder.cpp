// TableBuilder: the Python face of the library's table builder.  Chained
// methods take the builder for writing, convert every argument first, then
// apply one library operation and return the same object.
#include "core/table_builder.hpp"

#include "python/callables.hpp"
#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/expression_classes.hpp"
#include "python/pairs.hpp"
#include "python/sort_keys.hpp"
#include "python/source_columns.hpp"
#include "python/table_builder_class.hpp"

namespace quelt::py {

namespace {

// A chained method: takes the builder for writing, binds the arguments,
// lets `Apply(builder, arguments)` convert them all and change the builder,
// and returns the same object.
template <const Signature& Sig, auto Apply>
PyObject* chained(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The exclusive borrow is taken before any argument is bound. An argument that reaches this
    // same builder through a shared borrow (copy_of) therefore raises the borrow error instead of
    // reading a value that is being changed. The flag is released by the destructor on return or
    // on a raised error.
    TableBuilderClass::Exclusive builder(self);
    Arguments a(Sig, args, nargs, kw);
    // Each Apply function converts all of its arguments before its one library call, so a
    // conversion error leaves the builder as it was.
    Apply(*builder, a);
    // The same object comes back with a new reference, which lets Python chain calls such as
    // b.filter(e).limit(10).
    return Py_NewRef(self);
}

std::vector<std::string> extract_str_list(PyObject* o) {
    std::vector<std::string> out;
    // Items keep their order; each one must convert through extract_str.
    for_each_item(o, "str", [&](PyObject* item) { out.emplace_back(extract_str(item)); });
    return out;
}

// An owned std::string of the text, shaped as a one-argument converter for extract_pairs.
std::string to_string(PyObject* o) { return std::string(extract_str(o)); }

// A str (one name) or a sequence of str; anything else raises TypeError `message`.
std::vector<std::string> extract_names(PyObject* o, const char* message) {
    // A str is taken whole as one name before it can be iterated, so "price" gives ["price"], not
    // one name per character.
    if (PyUnicode_Check(o)) return {to_string(o)};
    try {
        return extract_str_list(o);
    } catch (const ErrorAlreadySet&) {
        // Only ErrorAlreadySet is caught. The pending Python error is cleared so that the method's
        // own TypeError replaces it, e.g. for a list holding an int.
        PyErr_Clear();
        raise(PyExc_TypeError, message);
    }
}

std::vector<std::pair<Expression, Expression>> extract_join_on(PyObject* o) {
    // Both sides of each (left, right) pair go through extract_expression.
    return extract_pairs(o, extract_expression, extract_expression);
}

// ---- constructor ---------------------------------------------------------------------------

constexpr Signature kNew("TableBuilder", 1, "source_nodes");

PyObject* table_builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments a(kNew, args, kwargs);
    // Every item must be a SourceNode (expect raises a TypeError naming the class otherwise). Its
    // SourceColumn is copied while a temporary shared borrow is held, so the records moved below
    // belong to this local vector and the Python objects keep theirs.
    std::vector<SourceColumn> columns = a.convert(0, [](PyObject* o) {
        std::vector<SourceColumn> out;
        for_each_item(o, "SourceNode", [&](PyObject* item) { out.push_back(*SourceNodeClass::Shared(SourceNodeClass::expect(item))); });
        return out;
    });
    Builder builder;
    for (auto& column : columns) {
        std::visit(
            [&](auto& c) {
                // The name the user gave becomes the graph node's name.
                NodeName name(c.name);
                ColumnName column_name;
                // SQL columns take the user's name as their column name and write it into the
                // copied record. HTTP columns keep the column name their record already holds.
                // Example: SQL "price" gives node "price" and column "price"; HTTP "p" with record
                // column "cost" gives node "p" and column "cost".
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, SqlColumn>) {
                    c.record.set_column_name(ColumnName(c.name));
                    column_name = ColumnName(c.name);
                } else {
                    column_name = c.record.column_name;
                }
                // Each column is mapped to itself, e.g. cost -> cost.
                builder.col_mappings.emplace_back(column_name, column_name);
                // The record is moved into the node built under the user's name, which is safe
                // because `columns` is a local copy.
                builder.source_nodes.emplace_back(ValueNodeRef(name, column_name), into_node(std::move(c.record), name));
            },
            column);
    }
    // Passing `type` makes a Python subclass construct an instance of the subclass.
    return TableBuilderClass::create(std::move(builder).to_table(), type);
}

// ---- chained operations -------------------------------------------------------------------------

constexpr Signature kFilter("filter", 1, "expr");
void filter(TableBuilder& b, const Arguments& a) {
    // The expression is converted and turned into a condition before the builder is touched.
    Condition c = to_condition(a.convert(0, extract_expression));
    b.filter_in_place(std::move(c));
}

constexpr Signature kSort("sort", 1, "sort_by");
void sort(TableBuilder& b, const Arguments& a) {
    // Errors of the sort keys reach the caller without a prefix.
    std::vector<SortBy> by = extract_sort_by(a[0]);
    // The sort keys are fully extracted before this call.
    b.sort_in_place(std::move(by));
}

constexpr Signature kLimit("limit", 1, "limit");
void limit(TableBuilder& b, const Arguments& a) {
    // limit_in_place takes (offset, limit); only the limit is passed here, read as a 32-bit
    // unsigned value.
    b.limit_in_place(std::nullopt, a.get<std::uint32_t>(0));
}

constexpr Signature kOffset("offset", 1, "offset");
void offset(TableBuilder& b, const Arguments& a) {
    // Only the offset is passed here, read as a signed 64-bit value.
    b.limit_in_place(a.get<std::int64_t>(0), std::nullopt);
}

constexpr Signature kOffsetLimit("offset_limit", 2, "offset", "limit");
void offset_limit(TableBuilder& b, const Arguments& a) {
    // The offset is read before the limit, so a bad offset is reported first.
    auto off = a.get<std::int64_t>(0);
    auto lim = a.get<std::uint32_t>(1);
    b.limit_in_place(off, lim);
}

constexpr Signature kSelect("select", 1, "selections");
void select(TableBuilder& b, const Arguments& a) {
    // Each first element is only borrowed as a Python object, so whether it is an Expression or a
    // str is decided in the loop below; the output names go through to_string.
    auto pairs = a.convert(0, [](PyObject* o) { return extract_pairs(o, [](PyObject* x) { return Ref::borrow(x); }, to_string); });
    std::vector<std::pair<Expression, std::string>> selections;
    for (auto& [first, name] : pairs) {
        PyObject* f = first.get();
        // An Expression is used as given. A str becomes col(name), so ("price", "p") selects the
        // column price as p. Anything else raises before the builder changes.
        if (ExpressionClass::is_instance(f)) selections.emplace_back(extract_expression(f), std::move(name));
        else if (PyUnicode_Check(f)) selections.emplace_back(col(extract_str(f)), std::move(name));
        else raise(PyExc_TypeError, "select() expects tuples of (Expression or str, str)");
    }
    b.select_as_in_place(std::move(selections));
}

constexpr Signature kSelectColumns("select_columns", 1, "columns");
void select_columns(TableBuilder& b, const Arguments& a) {
    // Unlike drop and group_by, a lone str gets no special case here.
    b.select_in_place(a.convert(0, extract_str_list));
}

constexpr Signature kWithColumn("with_column", 2, "column_name", "expression");
void with_column(TableBuilder& b, const Arguments& a) {
    auto name = a.get<std::string>(0);
    auto expression = a.convert(1, extract_expression);
    // The name is read before the expression, so its error comes first.
    b.with_column_in_place(name, std::move(expression));
}

constexpr Signature kWithRowNumber("with_row_number", 1, "column_name", "offset");
void with_row_number(TableBuilder& b, const Arguments& a) {
    auto name = a.get<std::string>(0);
    // The offset is read with optional, so the library receives a std::optional that is empty when
    // no offset is set.
    auto off = a.optional<std::uint32_t>(1);
    b.with_row_number_in_place(name, off);
}

constexpr Signature kRename("rename", 2, "old_name", "new_name");
void rename(TableBuilder& b, const Arguments& a) {
    auto old_name = a.get<std::string>(0);
    auto new_name = a.get<std::string>(1);
    // A one-pair list, taking the same library path as rename_multiple.
    b.rename_in_place({{std::move(old_name), std::move(new_name)}});
}

constexpr Signature kRenameMultiple("rename_multiple", 1, "rename_tuples");
void rename_multiple(TableBuilder& b, const Arguments& a) {
    auto pairs = a.convert(0, [](PyObject* o) { return extract_pairs(o, to_string, to_string); });
    // All (old, new) pairs go to one rename_in_place call.
    b.rename_in_place(pairs);
}

constexpr Signature kDrop("drop", 1, "columns");
void drop(TableBuilder& b, const Arguments& a) {
    // a[0] is used without convert, so a bad value raises exactly the fixed message given here.
    auto columns = extract_names(a[0], "drop 'columns' parameter must be a string or list of strings");
    b.drop_many_in_place(columns);
}

constexpr Signature kSetTableName("set_table_name", 1, "name");
void set_table_name(TableBuilder& b, const Arguments& a) {
    // The name is taken verbatim from the string argument.
    b.set_name(NodeName(a.get<std::string_view>(0)));
}

// A copy of another builder's library value (read while this one is held:
// passing a builder to its own method is a borrow conflict).
TableBuilder copy_of(PyObject* o) { return *TableBuilderClass::Shared(TableBuilderClass::expect(o)); }

constexpr Signature kJoin("join", 4, "right_table", "join_mode", "join_on", "suffix");
void join(TableBuilder& b, const Arguments& a) {
    // The right builder is copied, so later calls on that Python object do not change this join,
    // and the object itself keeps its value.
    TableBuilder right = a.convert(0, copy_of);
    // Each argument is converted in order before join_in_place; the suffix may be absent.
    JoinMode mode = a.convert(1, read_join_mode);
    auto join_on = a.convert(2, extract_join_on);
    auto suffix = a.get<std::optional<std::string>>(3);
    b.join_in_place(std::move(right), mode, std::move(join_on), std::move(suffix));
}

constexpr Signature kWithColumnsFrom("with_columns_from", 4, "other", "columns", "join_mode", "join_on");
void with_columns_from(TableBuilder& b, const Arguments& a) {
    // As in join, the other builder is copied and its Python object is left unchanged.
    TableBuilder other = a.convert(0, copy_of);
    // Columns are (name, expression) pairs.
    auto columns = a.convert(1, [](PyObject* o) { return extract_pairs(o, to_string, extract_expression); });
    JoinMode mode = a.convert(2, read_join_mode);
    auto join_on = a.convert(3, extract_join_on);
    b.with_columns_from_in_place(std::move(other), std::move(columns), mode, std::move(join_on));
}

Aggregation aggregation_of(const std::string& column, const std::string& kind) {
    // Only ASCII letters are lowered, so "SUM" and "Average" are accepted: "Average" -> "average"
    // -> the avg aggregation.
    std::string lowered = kind;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The aggregated column is referenced by node name alone.
    ValueNodeRef ref{NodeName(column)};
    if (lowered == "sum") return aggregation::Single<aggregation::SumTag>{ref};
    if (lowered == "avg" || lowered == "average") return aggregation::Single<aggregation::AvgTag>{ref};
    if (lowered == "median") return aggregation::Single<aggregation::MedianTag>{ref};
    if (lowered == "unique") return aggregation::Single<aggregation::UniqueTag>{ref};
    // The message quotes the kind as the caller wrote it, not the lowered form.
    raise(PyExc_ValueError, "Unknown aggregation type: '" + kind + "'. Must be one of: sum, avg, median, unique");
}

constexpr Signature kGroupBy("group_by", 2, "by", "aggregations");
void group_by(TableBuilder& b, const Arguments& a) {
    // The grouping names accept a single str or a list, with their own TypeError message.
    auto by = extract_names(a[0], "group_by 'by' parameter must be a string or list of strings");
    auto pairs = a.convert(1, [](PyObject* o) { return extract_pairs(o, to_string, to_string); });
    GroupBy spec;
    for (const auto& name : by) spec.attributes.emplace_back(NodeName(name));
    // Every kind is resolved here, before group_by_in_place, so an unknown kind raises ValueError
    // and leaves the builder unchanged.
    for (const auto& [column, kind] : pairs) spec.value_nodes.push_back(aggregation_of(column, kind));
    // The group filter is set to cond::True.
    spec.filter = cond::True{};
    b.group_by_in_place(std::move(spec));
}

constexpr Signature kDetach("detach", 1, "new_table_name");
void detach(TableBuilder& b, const Arguments& a) {
    NodeName name(a.get<std::string_view>(0));
    // detach consumes the current builder, and its result replaces the value held by this Python
    // object.
    b = std::move(b).detach(std::move(name));
}

// ---- queries ----------------------------------------------------------------------------------

PyObject* current_table_name(PyObject* self) { return new_str(TableBuilderClass::Shared(self)->name().view()); }

PyObject* list_current_columns(PyObject* self) {
    // The shared borrow lasts only for this statement; the column list is copied out before the
    // Python list is built.
    std::vector<ValueNodeRef> columns = TableBuilderClass::Shared(self)->list_current_columns();
    // The list is created at full length and each slot is then filled by PyList_SET_ITEM, which
    // takes over the new str's reference.
    Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Each item is the column name, not the node name.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(columns[i].column().view()));
    }
    // release hands ownership of the list to the caller.
    return list.release();
}

PyObject* build_json(PyObject* self) {
    // build consumes its builder, so it runs on a copy and the Python object's builder stays
    // usable.
    TableBuilder copy = *TableBuilderClass::Shared(self);
    auto text = graph_to_json(std::move(copy).build(), json::Style::Pretty);
    // A failed JSON conversion raises a plain Exception carrying the library's message.
    if (!text.ok()) raise(PyExc_Exception, text.error());
    return new_str(text.value());
}

constexpr Signature kUnion("union", 1, "table_builders");
// A static method, so the first argument is unused.
PyObject* union_builders(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments a(kUnion, args, nargs, kw);
    auto builders = a.convert(0, [](PyObject* o) {
        std::vector<TableBuilder> out;
        // Each item is copied under its own shared borrow; the originals stay usable.
        for_each_item(o, "TableBuilder", [&](PyObject* item) { out.push_back(copy_of(item)); });
        return out;
    });
    // The result always has the base TableBuilder type.
    return TableBuilderClass::create(TableBuilder::union_of(std::move(builders)));
}

// The second-to-last entry is a placeholder for execute, filled in by add_table_builder; the last
// one is the sentinel that ends the table.
PyMethodDef kMethods[] = {
    QUELT_FASTCALL("filter", "filter($self, expr)", "Keep the rows where the expression holds", chained<kFilter, filter>),
    QUELT_FASTCALL("sort", "sort($self, sort_by)", "Sort by one sort key or a list of them (SortBy, Expression, column name or dict)", chained<kSort, sort>),
    QUELT_FASTCALL("limit", "limit($self, limit)", "Keep at most `limit` rows", chained<kLimit, limit>),
    QUELT_FASTCALL("offset", "offset($self, offset)", "Skip the first `offset` rows", chained<kOffset, offset>),
    QUELT_FASTCALL("offset_limit", "offset_limit($self, offset, limit)", "Skip `offset` rows, then keep at most `limit` rows", chained<kOffsetLimit, offset_limit>),
    QUELT_FASTCALL("select", "select($self, selections)", "Select (Expression or column name, output name) pairs as the table's columns", chained<kSelect, select>),
    QUELT_FASTCALL("select_columns", "select_columns($self, columns)", "Select the named columns", chained<kSelectColumns, select_columns>),
    QUELT_FASTCALL("with_column", "with_column($self, column_name, expression)", "Add or replace a computed column", chained<kWithColumn, with_column>),
    QUELT_FASTCALL("with_row_number", "with_row_number($self, column_name, offset=None)", "Add a column with the row number, counted from `offset` (0 by default)", chained<kWithRowNumber, with_row_number>),
    QUELT_FASTCALL("rename", "rename($self, old_name, new_name)", "Rename one column", chained<kRename, rename>),
    QUELT_FASTCALL("rename_multiple", "rename_multiple($self, rename_tuples)", "Rename columns by (old, new) pairs, all at once", chained<kRenameMultiple, rename_multiple>),
    QUELT_FASTCALL("drop", "drop($self, columns)", "Drop one column or a list of columns", chained<kDrop, drop>),
    QUELT_FASTCALL("set_table_name", "set_table_name($self, name)", "Name the current table exactly as given", chained<kSetTableName, set_table_name>),
    QUELT_FASTCALL("join", "join($self, right_table, join_mode, join_on, suffix)", "Join another table builder (copied) on (left, right) expression pairs", chained<kJoin, join>),
    QUELT_FASTCALL("with_columns_from", "with_columns_from($self, other, columns, join_mode, join_on)", "Import computed columns from another table builder through a join",
                   chained<kWithColumnsFrom, with_columns_from>),
    QUELT_FASTCALL("group_by", "group_by($self, by, aggregations)", "Group by columns and aggregate (column, \"sum\"|\"avg\"|\"median\"|\"unique\") pairs", chained<kGroupBy, group_by>),
    QUELT_FASTCALL("detach", "detach($self, new_table_name)", "Start a new graph that reads this table's current columns, under the given name", chained<kDetach, detach>),
    {"current_table_name", noargs<current_table_name>, METH_NOARGS, "current_table_name($self)\n--\n\nThe name of the current table"},
    {"list_current_columns", noargs<list_current_columns>, METH_NOARGS, "list_current_columns($self)\n--\n\nThe names of the current table's columns, in order"},
    {"build_json", noargs<build_json>, METH_NOARGS, "build_json($self)\n--\n\nThe calculation graph as pretty-printed JSON (the builder is not changed)"},
    {"union", fastcall_function<union_builders>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "union(table_builders)\n--\n\nStack table builders (each copied) into one new table builder"},
    {nullptr, nullptr, 0, nullptr},  // execute, filled in below
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_table_builder(PyObject* module) {
    init_sort_classes();
    // The size minus two keeps the sentinel last. This must run before the type is made, because
    // creating the type reads kMethods to build its methods.
    kMethods[std::size(kMethods) - 2] = kExecuteMethod;
    // The module prefix in the name is what class_name strips for __name__; tp_new runs
    // table_builder_new.
    PyTypeObject* type = TableBuilderClass::make(
        "_quelt_rs.TableBuilder", "TableBuilder(source_nodes)\n--\n\nMain Python table builder with state management",
        {
            {Py_tp_new, reinterpret_cast<void*>(constructor<table_builder_new>)},
            {Py_tp_methods, kMethods},
        });
    // PyModule_AddObjectRef does not take over the reference to `type`; a failure becomes a raised
    // error through check_status.
    check_status(PyModule_AddObjectRef(module, "TableBuilder", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
