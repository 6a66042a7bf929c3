// TableBuilder: the Python face of the library's table builder.  Its table
// operations are the shared ones of every table-like class
// (table_methods.hpp); this file adds the constructor, build_json, the
// static union and the helpers those operations share.
#include "python/classes/table_builder_class.hpp"

#include "core/graph_json.hpp"
#include "python/classes/classes.hpp"
#include "python/classes/source_columns.hpp"
#include "python/classes/table_methods.hpp"
#include "python/runtime/str_output.hpp"

namespace quelt::py {

// A str is one name, so "region" gives {"region"}; any other object goes to extract_str_list, and
// attempt_or falls back to the TypeError with the caller's `message` when that conversion fails.
std::vector<std::string> extract_names(PyObject* o, const char* message) {
    if (PyUnicode_Check(o)) return {extract<std::string>(o)};
    // A str that cannot be encoded raises UnicodeEncodeError, inside a list as on its own.
    return attempt_or([&] { return extract_str_list(o); },
                      [&]() -> std::vector<std::string> { raise(PyExc_TypeError, message); });
}

namespace table_op {

// Each item is a (left, right) pair, and both sides go through extract_expression; Join and
// WithColumnsFrom share this.
JoinKeys extract_join_on(PyObject* o) { return extract_pairs(o, extract_expression, extract_expression); }

// The first element of each pair is kept as a borrowed Ref so that its type can be checked per
// pair after extract_pairs has split the tuples. All of this runs in prepare, before the table is
// looked up, so a bad pair is reported ahead of any invalid-state error.
std::vector<std::pair<Expression, std::string>> Select::convert(const Arguments<kSignature>& a) {
    auto pairs = a.convert<"selections">([](PyObject* o) {
        return extract_pairs(
            o, [](PyObject* x) { return Ref::borrow(x); }, extract<std::string>);
    });
    std::vector<std::pair<Expression, std::string>> selections;
    for (auto& [first, name] : pairs) {
        PyObject* f = first.get();
        // An Expression is used as it is, and a str names a column: ("amount", "total") becomes
        // (col("amount"), "total").
        if (ExpressionClass::is_instance(f)) selections.emplace_back(extract_expression(f), std::move(name));
        else if (PyUnicode_Check(f)) selections.emplace_back(col(extract_str(f)), std::move(name));
        else raise(PyExc_TypeError, "select() expects tuples of (Expression or str, str)");
    }
    return selections;
}

// `by` may be one name or a list of them, and each becomes a grouping attribute. Each (column,
// kind) pair becomes one aggregation, in the order given.
quelt::GroupBy GroupBy::convert(const Arguments<kSignature>& a) {
    auto by = extract_names(a.object<"by">(), "group_by 'by' parameter must be a string or list of strings");
    auto pairs = a.convert<"aggregations">(
        [](PyObject* o) { return extract_pairs(o, extract<std::string>, extract<std::string>); });
    quelt::GroupBy spec;
    for (const auto& name : by) spec.attributes.emplace_back(NodeName(name));
    for (const auto& [column, kind] : pairs) {
        // The kind word is looked up with AggregationWords::AnyCase; an empty optional means the
        // word is not known.
        auto aggregation = aggregation_from_word(ColumnName(column), kind, AggregationWords::AnyCase);
        if (!aggregation) {
            // The message lists kAggregationWords, so it shows which words are accepted.
            raise(PyExc_ValueError,
                  "Unknown aggregation type: '" + kind + "'. Must be one of: " + std::string(kAggregationWords));
        }
        spec.value_nodes.push_back(std::move(*aggregation));
    }
    return spec;
}

PyObject* CurrentTableName::query(const TableBuilder& b) { return new_str(b.name().view()); }

// The list is created at its final size and each slot is filled with PyList_SET_ITEM, which takes
// over the new str reference. If new_str raises partway through, Ref drops the partly filled list,
// and list deallocation skips the empty slots.
PyObject* ListCurrentColumns::query(const TableBuilder& b) {
    std::vector<ValueNodeRef> columns = b.list_current_columns();
    Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(columns[i].column().view()));
    }
    return list.release();
}

}  // namespace table_op

// A null table means the branch handed its table back, which gives "<Name finished>". Otherwise
// the repr shows the name, at most kShownColumns columns, the operation count of the open table
// and the node count.
std::string table_repr_text(std::string_view class_name, const TableBuilder* table) {
    constexpr std::size_t kShownColumns = 5;
    std::string text = "<" + std::string(class_name);
    if (!table) return text + " finished>";
    text += " '" + table->name().str() + "' columns=[";
    std::vector<ValueNodeRef> columns = table->list_current_columns();
    for (std::size_t i = 0; i < columns.size() && i < kShownColumns; ++i) {
        if (i > 0) text += ", ";
        text += columns[i].column().str();
    }
    // With 7 columns only the first 5 are listed, followed by ", …"; with exactly 5 there is no
    // ellipsis.
    if (columns.size() > kShownColumns) text += ", …";
    text += "] operations=" + std::to_string(table->table().table_operations.size());
    text += " nodes=" + std::to_string(table->nodes().size()) + ">";
    return text;
}

namespace {

// ---- constructor ---------------------------------------------------------------------------

constexpr Signature kNew("TableBuilder", "source_nodes");

// Each item of source_nodes must be a SourceNode. Its SourceColumn is copied out under a shared
// hold, so the source objects stay unchanged. `type` is passed on to create, so a subclass gets an
// instance of itself.
PyObject* table_builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments<kNew> a(args, kwargs);
    std::vector<SourceColumn> columns = a.convert<"source_nodes">([](PyObject* o) {
        std::vector<SourceColumn> out;
        for_each_item(o, "SourceNode",
                      [&](PyObject* item) { out.push_back(*SourceNodeClass::Shared(SourceNodeClass::expect(item))); });
        return out;
    });
    return TableBuilderClass::create(table_from_source_columns(std::move(columns)), type);
}

// ---- TableBuilder's own methods ------------------------------------------------------------

constexpr Signature kBuildJson("build_json");
// The builder is only held shared, so writing the graph leaves it as it was. Build failures become
// ValueError and every other GraphError kind becomes Exception.
PyObject* build_json(PyObject* self) {
    TableBuilderClass::Shared builder(self);
    // Graphs are usually written again at a similar size: starting from the
    // last size spares growing the text.
    thread_local std::size_t last_size = 0;
    // The buffer starts at the last size plus an eighth, so a previous 8000-byte graph reserves
    // 9000; the first call on a thread starts from 0.
    StrOutput out(last_size + last_size / 8);
    json::Writer w(out, json::Style::Pretty);
    if (auto written = write_built_graph(w, *builder); !written) {
        const GraphError& error = written.failure();
        raise(error.kind == GraphError::Kind::Build ? PyExc_ValueError : PyExc_Exception, error.message);
    }
    // Only a successful write reaches this line, because raise does not return, so a failed build
    // leaves the size hint as it was.
    last_size = out.size();
    return out.finish(w.ascii());
}

constexpr Signature kCopy("copy");
constexpr FixedText kCopyDoc{
    "An independent copy of this builder, for another branch of the graph: the same nodes and current "
    "table, so that changing one leaves the other as it was. The copy's current table gets a new generated "
    "name (a name given by set_table_name, detach or breakdown is kept), so that both can later be joined "
    "or unioned."};
// branch() is taken under a shared hold, so the original keeps its state. Passing Py_TYPE(self)
// keeps a subclass's type on the copy.
PyObject* copy_builder(PyObject* self) {
    TableBuilder copy = TableBuilderClass::Shared(self)->branch();
    return TableBuilderClass::create(std::move(copy), Py_TYPE(self));
}

constexpr Signature kCopyDunder("__copy__");
constexpr Signature kDeepCopy("__deepcopy__", "memo");
// The memo is bound only so that the call accepts the standard signature; it is not used.
PyObject* deep_copy_builder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kDeepCopy> a(args, nargs, kw);  // the memo: a builder holds no Python objects
    return copy_builder(self);
}

constexpr Signature kUnion("union", "table_builders");
// The method is static, so there is no self. Each input is copied with copy_table, so the given
// builders stay usable after the union.
PyObject* union_builders(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Arguments<kUnion> a(args, nargs, kw);
    auto builders = a.convert<"table_builders">([](PyObject* o) {
        std::vector<TableBuilder> out;
        for_each_item(o, "TableBuilder", [&](PyObject* item) { out.push_back(copy_table<TableBuilderAccess>(item)); });
        return out;
    });
    return TableBuilderClass::create(TableBuilder::union_of(std::move(builders)));
}

}  // namespace

// Sort classes are set up before the method table that includes Sort is built. The type gets
// tp_new, the shared methods plus its own, and the shared repr.
void add_table_builder(PyObject* module) {
    init_sort_classes();
    // The shared operations come first and these own methods after them. table_methods keeps a
    // static list, so the list from the first call is the one every later call returns.
    PyMethodDef* methods = table_methods<TableBuilderAccess>({
        {"build_json", noargs<build_json>, METH_NOARGS,
         method_doc<kBuildJson, "The calculation graph as pretty-printed JSON (the builder is not changed)">()},
        {"union", fastcall_function<union_builders>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
         function_doc<kUnion, "Stack table builders (each copied) into one new table builder">()},
        {"copy", noargs<copy_builder>, METH_NOARGS, method_doc<kCopy, kCopyDoc>()},
        {"__copy__", noargs<copy_builder>, METH_NOARGS, method_doc<kCopyDunder, "The same as copy()">()},
        QUELT_METHOD(kDeepCopy, "The same as copy()", deep_copy_builder),
        kExecuteMethod,
    });
    // The repr strips everything up to the last '.', so objects of this type print as
    // "<TableBuilder …>".
    PyTypeObject* type = TableBuilderClass::make(
        "_quelt_rs.TableBuilder", function_doc<kNew, "Main Python table builder with state management">(),
        {
            {Py_tp_new, reinterpret_cast<void*>(constructor<table_builder_new>)},
            {Py_tp_methods, methods},
            table_repr_slot<TableBuilderAccess>(),
        });
    check_status(PyModule_AddObjectRef(module, "TableBuilder", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
