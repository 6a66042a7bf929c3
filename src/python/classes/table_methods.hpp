// The table operations of every table-like class of the module, defined
// once: each operation is a struct with its Signature, its docstring and a
// `prepare` step, and one adaptor turns it into a method of any class.
//
// A class plugs in through an access policy:
//
//   struct Access {
//       using Class = Wrapper<...>;  // the Python class
//       // The library table of the class's value, or null when it holds
//       // none (a finished branch).
//       static TableBuilder* find_table(Class::Value& value);
//       static const TableBuilder* find_table(const Class::Value& value);
//       // The RuntimeError message for a value without a table.
//       static constexpr const char* kInvalidState = "...";
//   };
//
// Every method takes its object (for writing, or for reading in queries),
// binds and converts all its arguments, and only then asks for the table,
// so that a wrong argument is reported before an invalid state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/table_builder.hpp"
#include "python/classes/branches.hpp"
#include "python/classes/breakdown_builder.hpp"
#include "python/classes/enums.hpp"
#include "python/classes/expression_classes.hpp"
#include "python/classes/sort_keys.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/pairs.hpp"

namespace quelt::py {

template <class A>
concept TableAccess = requires(typename A::Class::Value& value, const typename A::Class::Value& constant) {
    { A::find_table(value) } -> std::same_as<TableBuilder*>;
    { A::find_table(constant) } -> std::same_as<const TableBuilder*>;
    { A::kInvalidState } -> std::convertible_to<const char*>;
};

// The table of a value; RuntimeError `message` when it holds none.
template <TableAccess Access, class Value>
auto& table_of(Value& value, const char* message = Access::kInvalidState) {
    auto* table = Access::find_table(value);
    if (!table) raise(PyExc_RuntimeError, message);
    return *table;
}

// A str (one name) or a sequence of str; anything else raises TypeError `message`.
std::vector<std::string> extract_names(PyObject* o, const char* message);

// A copy of the table of another object of the same class (read while the
// receiver is held for writing: passing an object to its own method is a
// borrow conflict).
template <TableAccess Access>
TableBuilder copy_table(PyObject* o) {
    typename Access::Class::Shared other(Access::Class::expect(o));
    return table_of<Access>(*other);
}

namespace table_op {

struct Filter {
    static constexpr Signature kSignature{"filter", "expr"};
    static constexpr FixedText kDoc{"Keep the rows where the expression holds"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [c = to_condition(a.convert<"expr">(extract_expression))](TableBuilder& b) mutable {
            b.filter_in_place(std::move(c));
        };
    }
};

struct Sort {
    static constexpr Signature kSignature{"sort", "sort_by"};
    static constexpr FixedText kDoc{"Sort by one sort key or a list of them (SortBy, Expression, column name or dict)"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        // Errors of the sort keys reach the caller without a prefix.
        return
            [by = extract_sort_by(a.object<"sort_by">())](TableBuilder& b) mutable { b.sort_in_place(std::move(by)); };
    }
};

struct Limit {
    static constexpr Signature kSignature{"limit", "limit"};
    static constexpr FixedText kDoc{"Keep at most `limit` rows"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [limit = a.get<std::uint32_t, "limit">()](TableBuilder& b) { b.limit_in_place(std::nullopt, limit); };
    }
};

struct Offset {
    static constexpr Signature kSignature{"offset", "offset"};
    static constexpr FixedText kDoc{"Skip the first `offset` rows"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [offset = a.get<std::int64_t, "offset">()](TableBuilder& b) { b.limit_in_place(offset, std::nullopt); };
    }
};

struct OffsetLimit {
    static constexpr Signature kSignature{"offset_limit", "offset", "limit"};
    static constexpr FixedText kDoc{"Skip `offset` rows, then keep at most `limit` rows"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto offset = a.get<std::int64_t, "offset">();
        auto limit = a.get<std::uint32_t, "limit">();
        return [=](TableBuilder& b) { b.limit_in_place(offset, limit); };
    }
};

struct Select {
    static constexpr Signature kSignature{"select", "selections"};
    static constexpr FixedText kDoc{"Select (Expression or column name, output name) pairs as the table's columns"};
    static std::vector<std::pair<Expression, std::string>> convert(const Arguments<kSignature>& a);
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [selections = convert(a)](TableBuilder& b) mutable { b.select_as_in_place(std::move(selections)); };
    }
};

struct SelectColumns {
    static constexpr Signature kSignature{"select_columns", "columns"};
    static constexpr FixedText kDoc{"Select the named columns"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [columns = a.convert<"columns">(extract_str_list)](TableBuilder& b) { b.select_in_place(columns); };
    }
};

struct WithColumn {
    static constexpr Signature kSignature{"with_column", "column_name", "expression"};
    static constexpr FixedText kDoc{"Add or replace a computed column"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto name = a.get<std::string, "column_name">();
        auto expression = a.convert<"expression">(extract_expression);
        return [name = std::move(name), expression = std::move(expression)](TableBuilder& b) mutable {
            b.with_column_in_place(name, std::move(expression));
        };
    }
};

struct WithRowNumber {
    static constexpr Signature kSignature{"with_row_number", "column_name", "offset=None"};
    static constexpr FixedText kDoc{"Add a column with the row number, counted from `offset` (0 by default)"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto name = a.get<std::string, "column_name">();
        auto offset = a.optional<std::uint32_t, "offset">();
        return [name = std::move(name), offset](TableBuilder& b) { b.with_row_number_in_place(name, offset); };
    }
};

struct Rename {
    static constexpr Signature kSignature{"rename", "old_name", "new_name"};
    static constexpr FixedText kDoc{"Rename one column"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto old_name = a.get<std::string, "old_name">();
        auto new_name = a.get<std::string, "new_name">();
        return [pair = std::pair{std::move(old_name), std::move(new_name)}](TableBuilder& b) {
            b.rename_in_place({pair});
        };
    }
};

struct RenameMultiple {
    static constexpr Signature kSignature{"rename_multiple", "rename_tuples"};
    static constexpr FixedText kDoc{"Rename columns by (old, new) pairs, all at once"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto pairs = a.convert<"rename_tuples">(
            [](PyObject* o) { return extract_pairs(o, extract<std::string>, extract<std::string>); });
        return [pairs = std::move(pairs)](TableBuilder& b) { b.rename_in_place(pairs); };
    }
};

struct Drop {
    static constexpr Signature kSignature{"drop", "columns"};
    static constexpr FixedText kDoc{"Drop one column or a list of columns"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        auto columns =
            extract_names(a.object<"columns">(), "drop 'columns' parameter must be a string or list of strings");
        return [columns = std::move(columns)](TableBuilder& b) { b.drop_many_in_place(columns); };
    }
};

struct SetTableName {
    static constexpr Signature kSignature{"set_table_name", "name"};
    static constexpr FixedText kDoc{"Name the current table exactly as given"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [name = NodeName(a.get<std::string_view, "name">())](TableBuilder& b) {
            b.set_name(name, TableBuilder::NameOrigin::Caller);
        };
    }
};

using JoinKeys = std::vector<std::pair<Expression, Expression>>;
JoinKeys extract_join_on(PyObject* o);

struct Join {
    static constexpr Signature kSignature{"join", "right_table", "join_mode", "join_on", "suffix"};
    static constexpr FixedText kDoc{"Join another table builder (copied) on (left, right) expression pairs"};
    template <TableAccess Access>
    static auto prepare(const Arguments<kSignature>& a) {
        TableBuilder right = a.convert<"right_table">(copy_table<Access>);
        JoinMode mode = a.convert<"join_mode">(read_join_mode);
        JoinKeys join_on = a.convert<"join_on">(extract_join_on);
        auto suffix = a.get<std::optional<std::string>, "suffix">();
        return [right = std::move(right), mode, join_on = std::move(join_on),
                suffix = std::move(suffix)](TableBuilder& b) mutable {
            raise_unless(b.join_clash(right, mode, suffix), PyExc_ValueError);
            b.join_in_place(std::move(right), mode, std::move(join_on), std::move(suffix));
        };
    }
};

struct WithColumnsFrom {
    static constexpr Signature kSignature{"with_columns_from", "other", "columns", "join_mode", "join_on"};
    static constexpr FixedText kDoc{"Import computed columns from another table builder through a join"};
    template <TableAccess Access>
    static auto prepare(const Arguments<kSignature>& a) {
        TableBuilder other = a.convert<"other">(copy_table<Access>);
        auto columns = a.convert<"columns">(
            [](PyObject* o) { return extract_pairs(o, extract<std::string>, extract_expression); });
        JoinMode mode = a.convert<"join_mode">(read_join_mode);
        JoinKeys join_on = a.convert<"join_on">(extract_join_on);
        return [other = std::move(other), columns = std::move(columns), mode,
                join_on = std::move(join_on)](TableBuilder& b) mutable {
            raise_unless(b.import_clash(other, mode), PyExc_ValueError);
            b.with_columns_from_in_place(std::move(other), std::move(columns), mode, std::move(join_on));
        };
    }
};

struct GroupBy {
    static constexpr Signature kSignature{"group_by", "by", "aggregations"};
    static constexpr FixedText kDoc{
        "Group by columns and aggregate (column, \"sum\"|\"avg\"|\"median\"|\"unique\") pairs"};
    static quelt::GroupBy convert(const Arguments<kSignature>& a);
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [spec = convert(a)](TableBuilder& b) mutable { b.group_by_in_place(std::move(spec)); };
    }
};

struct Detach {
    static constexpr Signature kSignature{"detach", "new_table_name"};
    static constexpr FixedText kDoc{"Start a new graph that reads this table's current columns, under the given name"};
    template <TableAccess>
    static auto prepare(const Arguments<kSignature>& a) {
        return [name = NodeName(a.get<std::string_view, "new_table_name">())](TableBuilder& b) {
            b = std::move(b).detach(name);
        };
    }
};

// Queries: read the object, return a value.
struct CurrentTableName {
    static constexpr Signature kSignature{"current_table_name"};
    static constexpr FixedText kDoc{
        "The name of the current table. A generated name ends in '@' and 7 random characters; with "
        "QUELT_NAME_SEED=<whole number> in the environment they are a fixed sequence per seed instead"};
    static PyObject* query(const TableBuilder& b);
};

struct ListCurrentColumns {
    static constexpr Signature kSignature{"list_current_columns"};
    static constexpr FixedText kDoc{"The names of the current table's columns, in order"};
    static PyObject* query(const TableBuilder& b);
};

// Handovers: the object's table moves into a new object (a fork or partition
// context, an unpivot builder) and the object keeps a default builder.  The
// new object is allocated before the table moves, so that a failure leaves
// the table where it was.
struct Fork {
    static constexpr Signature kSignature{"fork"};
    static constexpr FixedText kDoc{
        "Fork the current table: every branch of the returned ForkContext starts from its columns"};
    static const char* invalid_state(const char*) {
        return "Fork context is in an invalid state. Inner table is missing";
    }
    static PyObject* make(PyObject* parent, TableBuilder& table);
};

struct Partition {
    static constexpr Signature kSignature{"partition"};
    static constexpr FixedText kDoc{
        "Partition the current table by conditions: every branch of the returned PartitionContext holds its rows"};
    static const char* invalid_state(const char*) {
        return "Partition context is in an invalid state. Inner table is missing";
    }
    static PyObject* make(PyObject* parent, TableBuilder& table);
};

struct UnpivotBuilder {
    static constexpr Signature kSignature{"unpivot_builder"};
    static constexpr FixedText kDoc{"Move the current table into an UnpivotBuilder (wide columns to long rows)"};
    static const char* invalid_state(const char* own) { return own; }
    static PyObject* make(PyObject* parent, TableBuilder& table);
};

}  // namespace table_op

// A chained method: the object for writing, its arguments converted, then
// one library operation on its table; returns the same object.
template <TableAccess Access, class Op>
PyObject* chained(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    typename Access::Class::Exclusive object(self);
    Arguments<Op::kSignature> a(args, nargs, kw);
    auto apply = Op::template prepare<Access>(a);
    apply(table_of<Access>(*object));
    return Py_NewRef(self);
}

template <TableAccess Access, class Op>
PyObject* query(PyObject* self) {
    typename Access::Class::Shared object(self);
    return Op::query(table_of<Access>(*object));
}

template <TableAccess Access, class Op>
PyObject* handover(PyObject* self) {
    typename Access::Class::Exclusive object(self);
    TableBuilder& table = table_of<Access>(*object, Op::invalid_state(Access::kInvalidState));
    return Op::make(self, table);
}

// `breakdown`: its arguments are received (types checked) before the state,
// and the rest of their conversion happens once the table is taken.
template <TableAccess Access>
PyObject* breakdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    typename Access::Class::Exclusive object(self);
    Arguments<kBreakdown> a(args, nargs, kw);
    BreakdownArguments received = receive_breakdown_arguments(a);
    return start_breakdown(table_of<Access>(*object), std::move(received));
}

// The repr of a table-like object: "<TableBuilder 'sales' columns=[region, amount, …]
// operations=3 nodes=7>" (the open table's name, its first columns, its operations and
// the nodes emitted before it); "<ForkBranchBuilder finished>" for a branch that handed
// its table back.
std::string table_repr_text(std::string_view class_name, const TableBuilder* table);

template <TableAccess Access>
PyObject* table_repr(PyObject* self) {
    typename Access::Class::Shared object(self);
    std::string_view name = Py_TYPE(self)->tp_name;
    return new_str(table_repr_text(name.substr(name.rfind('.') + 1), Access::find_table(*object)));
}

template <TableAccess Access>
PyType_Slot table_repr_slot() {
    return {Py_tp_repr, reinterpret_cast<void*>(unary<table_repr<Access>>)};
}

template <TableAccess Access, class Op>
PyMethodDef chained_method() {
    return {Op::kSignature.function, fastcall_function<chained<Access, Op>>(), METH_FASTCALL | METH_KEYWORDS,
            method_doc<Op::kSignature, Op::kDoc>()};
}

template <TableAccess Access, class Op>
PyMethodDef query_method() {
    return {Op::kSignature.function, noargs<query<Access, Op>>, METH_NOARGS, method_doc<Op::kSignature, Op::kDoc>()};
}

template <TableAccess Access, class Op>
PyMethodDef handover_method() {
    return {Op::kSignature.function, noargs<handover<Access, Op>>, METH_NOARGS, method_doc<Op::kSignature, Op::kDoc>()};
}

// The method table of a table-like class: the shared table operations, then
// the class's own methods, then the sentinel.  Built once per class; the
// returned array lives as long as the process.
template <TableAccess Access>
PyMethodDef* table_methods(std::initializer_list<PyMethodDef> own) {
    static std::vector<PyMethodDef> methods = [&] {
        using namespace table_op;
        std::vector<PyMethodDef> all{
            chained_method<Access, Filter>(),
            chained_method<Access, Sort>(),
            chained_method<Access, Limit>(),
            chained_method<Access, Offset>(),
            chained_method<Access, OffsetLimit>(),
            chained_method<Access, Select>(),
            chained_method<Access, SelectColumns>(),
            chained_method<Access, WithColumn>(),
            chained_method<Access, WithRowNumber>(),
            chained_method<Access, Rename>(),
            chained_method<Access, RenameMultiple>(),
            chained_method<Access, Drop>(),
            chained_method<Access, SetTableName>(),
            chained_method<Access, Join>(),
            chained_method<Access, WithColumnsFrom>(),
            chained_method<Access, GroupBy>(),
            chained_method<Access, Detach>(),
            query_method<Access, CurrentTableName>(),
            query_method<Access, ListCurrentColumns>(),
            handover_method<Access, Fork>(),
            handover_method<Access, Partition>(),
            handover_method<Access, UnpivotBuilder>(),
            {kBreakdown.function, fastcall_function<breakdown<Access>>(), METH_FASTCALL | METH_KEYWORDS,
             method_doc<kBreakdown, kBreakdownDoc>()},
        };
        all.insert(all.end(), own.begin(), own.end());
        all.push_back({nullptr, nullptr, 0, nullptr});
        return all;
    }();
    return methods.data();
}

}  // namespace quelt::py
