// UnpivotBuilder: collects the description of one unpivot over the table that
// unpivot_builder() moved into it; into_table() returns a new TableBuilder
// and empties the builder.  Every method converts its arguments before it
// looks at the slot.
#include "python/classes/branches.hpp"
#include "python/classes/enums.hpp"
#include "python/classes/table_builder_class.hpp"
#include "python/classes/table_methods.hpp"

namespace quelt::py {

namespace {

// The slot holds no description after into_table() has reset it.
constexpr const char* kConsumed = "UnpivotBuilder already consumed";

// A step on the description: converts the arguments with `Prepare`, then
// applies the result to the library builder; returns the same object.
template <const Signature& Sig, auto Prepare>
PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The object is held for writing, and the arguments are converted before the slot is checked,
    // so a bad argument is reported ahead of "already consumed". apply then works on the
    // UnPivotBuilder inside the optional, and returning self lets calls chain.
    UnpivotBuilderClass::Exclusive builder(self);
    Arguments<Sig> a(args, nargs, kw);
    auto apply = Prepare(a);
    if (!*builder) raise(PyExc_RuntimeError, kConsumed);
    apply(**builder);
    return Py_NewRef(self);
}

// A setter of one optional column name, the parameter "column" of `Sig`.
template <UnPivotBuilder& (UnPivotBuilder::*Set)(std::string_view), const Signature& Sig>
auto set_name(const Arguments<Sig>& a) {
    // The name is copied into the closure as a std::string and passed as a string_view when
    // applied; the reference that the member returns is ignored.
    return [name = a.template get<std::string, "column">()](UnPivotBuilder& b) { (b.*Set)(name); };
}

constexpr Signature kAddRetainedColumn("add_retained_column", "column");
auto add_retained_column(const Arguments<kAddRetainedColumn>& a) {
    // Sig is deduced from the argument type, so this reads the "column" parameter of
    // kAddRetainedColumn.
    return set_name<&UnPivotBuilder::add_retained_column>(a);
}

constexpr Signature kAddRetainedColumns("add_retained_columns", "columns");
auto add_retained_columns(const Arguments<kAddRetainedColumns>& a) {
    // Every item of `columns` must be a str; extract_str_list converts them all before the slot is
    // checked.
    return [columns = a.convert<"columns">(extract_str_list)](UnPivotBuilder& b) { b.add_retained_columns(columns); };
}

constexpr Signature kAddColumnMapping("add_column_mapping", "source_column", "target_column");
auto add_column_mapping(const Arguments<kAddColumnMapping>& a) {
    // source_column is converted before target_column, so when both are wrong the error names
    // source_column.
    auto source = a.get<std::string, "source_column">();
    auto target = a.get<std::string, "target_column">();
    return [source = std::move(source), target = std::move(target)](UnPivotBuilder& b) {
        b.add_column_mapping(source, target);
    };
}

constexpr Signature kAddColumnMappingByType("add_column_mapping_by_type", "source_columns", "data_type",
                                            "target_column");
auto add_column_mapping_by_type(const Arguments<kAddColumnMappingByType>& a) {
    auto sources = a.convert<"source_columns">(extract_str_list);
    // read_data_type turns the data_type argument into a DataType before the slot is checked, so
    // an unknown type is reported even on a consumed builder.
    DataType type = a.convert<"data_type">(read_data_type);
    auto target = a.get<std::string, "target_column">();
    return [sources = std::move(sources), type, target = std::move(target)](UnPivotBuilder& b) {
        b.add_column_mapping_by_type(sources, type, target);
    };
}

// All four setters take one parameter named "column", which is the name set_name reads.
constexpr Signature kWithWriteUnpivotedColumnName("with_write_unpivoted_column_name", "column");
constexpr Signature kWithWriteUnpivotedColumnType("with_write_unpivoted_column_type", "column");
constexpr Signature kWithAttributeIndexName("with_attribute_index_name", "column");
constexpr Signature kWithIndexName("with_index_name", "column");

constexpr Signature kIntoTable("into_table");
// The result object is created holding an empty TableBuilder, and only then is the description
// moved into it. After the move the slot is reset, so any later step or into_table raises
// kConsumed.
PyObject* into_table(PyObject* self) {
    UnpivotBuilderClass::Exclusive builder(self);
    if (!*builder) raise(PyExc_RuntimeError, kConsumed);
    // The result's object is made first, so that a failure keeps the description.
    Ref table = Ref::steal(TableBuilderClass::create(TableBuilder({}, Table{}, NodeName())));
    TableBuilderClass::object(table.get())->value = std::move(**builder).into_table();
    builder->reset();
    return table.release();
}

// Each step is built from its Signature and its prepare function; the all-null entry ends the
// array for CPython.
PyMethodDef kMethods[] = {
    QUELT_METHOD(kAddRetainedColumn, "Keep a column unchanged on every unpivoted row",
                 step<kAddRetainedColumn, add_retained_column>),
    QUELT_METHOD(kAddRetainedColumns, "Keep columns unchanged on every unpivoted row",
                 step<kAddRetainedColumns, add_retained_columns>),
    QUELT_METHOD(kAddColumnMapping, "Unpivot a source column into a target column",
                 step<kAddColumnMapping, add_column_mapping>),
    QUELT_METHOD(kAddColumnMappingByType,
                 "Unpivot those source columns whose data type is `data_type` into a target column",
                 step<kAddColumnMappingByType, add_column_mapping_by_type>),
    QUELT_METHOD(kWithWriteUnpivotedColumnName, "Name a column that will hold the unpivoted source column's name",
                 step<kWithWriteUnpivotedColumnName,
                      set_name<&UnPivotBuilder::with_write_unpivoted_column_name, kWithWriteUnpivotedColumnName>>),
    QUELT_METHOD(kWithWriteUnpivotedColumnType, "Name a column that will hold the unpivoted source column's type",
                 step<kWithWriteUnpivotedColumnType,
                      set_name<&UnPivotBuilder::with_write_unpivoted_column_type, kWithWriteUnpivotedColumnType>>),
    QUELT_METHOD(
        kWithAttributeIndexName, "Name an index column that enumerates the mapped attribute",
        step<kWithAttributeIndexName, set_name<&UnPivotBuilder::with_attribute_index_name, kWithAttributeIndexName>>),
    QUELT_METHOD(kWithIndexName, "Name an index column that enumerates the rows",
                 step<kWithIndexName, set_name<&UnPivotBuilder::with_index_name, kWithIndexName>>),
    {kIntoTable.function, noargs<into_table>, METH_NOARGS,
     method_doc<kIntoTable, "The unpivoted table as a new TableBuilder (the builder is consumed)">()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace table_op {

// The object is created with an empty slot before the table moves out, so a failed allocation
// leaves the table with its parent. `parent` is not used here.
PyObject* UnpivotBuilder::make(PyObject*, TableBuilder& table) {
    Ref builder = Ref::steal(UnpivotBuilderClass::create(std::nullopt));
    UnpivotBuilderClass::object(builder.get())->value.emplace(table.into_table_builder());
    return builder.release();
}

}  // namespace table_op

void add_unpivot_builder(PyObject* module) {
    // Py_TPFLAGS_DISALLOW_INSTANTIATION prevents Python from calling the type, so instances come
    // only from unpivot_builder().
    PyTypeObject* type = UnpivotBuilderClass::make("_quelt_rs.UnpivotBuilder",
                                                   "Python wrapper for UnPivotBuilder\n\nTransforms wide format data "
                                                   "to long format by converting columns to rows.",
                                                   {{Py_tp_methods, kMethods}}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
    check_status(PyModule_AddObjectRef(module, "UnpivotBuilder", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
