// Source columns from Python: sql_column, http_column and the SourceNode
// class they return, with its variants SourceNode.SqlNode and
// SourceNode.HttpNode (each holding one SqlValueNode or HttpValueNode).
#include "python/classes/source_columns.hpp"

#include "core/json_debug.hpp"
#include "python/classes/classes.hpp"
#include "python/classes/enums.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/json_convert.hpp"

namespace quelt::py {

namespace {

// Indexed like the alternatives of SourceColumn.
PyTypeObject* g_variant_types[2] = {nullptr, nullptr};

PyObject* make_source_node(SourceColumn column) {
    // The variant's Python type is chosen by the alternative index, so an SqlColumn becomes a
    // SourceNode.SqlNode; add_source_node must already have filled g_variant_types.
    PyTypeObject* variant = g_variant_types[column.index()];
    return SourceNodeClass::create(std::move(column), variant);
}

// ---- sql_column / http_column ------------------------------------------

constexpr Signature kSqlColumn("sql_column", "name", "data_type", "data_view", "sql_projection");
constexpr Signature kHttpColumn("http_column", "name", "data_type", "data_view", "params");

// The arguments both kinds share, converted in order: name, data_type, data_view.
template <class Column, const Signature& Sig>
Column common_arguments(const Arguments<Sig>& a) {
    // Arguments are converted in this order, so a bad name is reported before a bad data_type or
    // data_view; data_type goes through read_data_type.
    Column column;
    column.name = a.template get<std::string, "name">();
    column.record.data_type = a.template convert<"data_type">(read_data_type);
    column.record.data_view_name = DataViewName(a.template get<std::string_view, "data_view">());
    return column;
}

// column_name is set after the projection and copies the Python-facing name into the record.
PyObject* sql_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<kSqlColumn> a(args, nargs, kwnames);
    auto column = common_arguments<SqlColumn>(a);
    column.record.sql_projection = a.get<std::string, "sql_projection">();
    column.record.column_name = ColumnName(column.name);
    return make_source_node(std::move(column));
}

// params is converted to JSON first and must come out as an object; a Python list, for example,
// raises TypeError.
PyObject* http_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<kHttpColumn> a(args, nargs, kwnames);
    auto column = common_arguments<HttpColumn>(a);
    // Errors of the params conversion reach the caller as they are, without
    // an argument prefix.
    json::Value params = python_to_json_value(a.object<"params">());
    if (!params.is<json::Object>()) raise(PyExc_TypeError, "Expected a dict/object, got a different JSON type");
    column.record.params = params.as<json::Object>();
    column.record.column_name = ColumnName(column.name);
    return make_source_node(std::move(column));
}

// ---- SourceNode -----------------------------------------------------------

PyObject* source_name(PyObject* self) {
    SourceNodeClass::Shared node(self);
    // Both alternatives have a name member, so the visitor returns it whichever kind of column the
    // node holds.
    return new_str(std::visit([](const auto& c) -> const std::string& { return c.name; }, *node));
}

// Takes ownership of `value`: the dict keeps its own reference, and the one passed in is released
// on return, including when insertion fails.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    check_status(PyDict_SetItemString(dict, key, owned.get()));
}

// Fills the dict with type, name, data_type and data_view, plus sql_projection for SQL columns or
// params converted back to Python for HTTP columns; e.g. an SQL column gives type 'sql'.
struct ToDict {
    PyObject* dict;
    void common(const char* type, const std::string& name, DataType data_type, const DataViewName& view) const {
        set_item(dict, "type", new_str(type));
        set_item(dict, "name", new_str(name));
        set_item(dict, "data_type", new_str(name_of(data_type)));
        set_item(dict, "data_view", new_str(view.view()));
    }
    void operator()(const SqlColumn& c) const {
        common("sql", c.name, c.record.data_type, c.record.data_view_name);
        set_item(dict, "sql_projection", new_str(c.record.sql_projection));
    }
    void operator()(const HttpColumn& c) const {
        common("http", c.name, c.record.data_type, c.record.data_view_name);
        set_item(dict, "params", json_value_to_python(c.record.params));
    }
};

// The dict is held by a Ref while it is filled, so an error releases it; on success, ownership
// passes to the caller.
PyObject* source_to_dict(PyObject* self) {
    SourceNodeClass::Shared node(self);
    Ref dict = check(Ref::steal(PyDict_New()));
    std::visit(ToDict{dict.get()}, *node);
    return dict.release();
}

// Builds e.g. SqlColumn(name='x', data_type=, then the data type's name, then data_view='v',
// sql_projection='p'); HTTP columns end instead with params= and the JSON debug text.
struct Repr {
    // The quoted parts are shown as they are, without escaping.
    std::string head(const char* kind, const std::string& name, DataType data_type, const DataViewName& view) const {
        std::string out = kind;
        out += "(name='" + name + "', data_type=";
        out += name_of(data_type);
        out += ", data_view='";
        out += view.view();
        out += "', ";
        return out;
    }
    std::string operator()(const SqlColumn& c) const {
        return head("SqlColumn", c.name, c.record.data_type, c.record.data_view_name) + "sql_projection='" +
               c.record.sql_projection + "')";
    }
    std::string operator()(const HttpColumn& c) const {
        return head("HttpColumn", c.name, c.record.data_type, c.record.data_view_name) +
               "params=" + json::debug_string(c.record.params) + ")";
    }
};

PyObject* source_repr(PyObject* self) {
    SourceNodeClass::Shared node(self);
    return new_str(std::visit(Repr{}, *node));
}

// name is a method, not an attribute, so Python callers write node.name().
PyMethodDef kSourceNodeMethods[] = {
    {"name", noargs<source_name>, METH_NOARGS, "name($self)\n--\n\nThe name given to the column"},
    {"to_dict", noargs<source_to_dict>, METH_NOARGS, "to_dict($self)\n--\n\nThe column's settings as a dict"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the variants -----------------------------------------------------------

// Variant I of SourceColumn, wrapped by the Python class W.
template <std::size_t I, class W>
struct Variant {
    using Column = std::variant_alternative_t<I, SourceColumn>;

    // Takes one argument named _0, matching the field that the variant exposes.
    static constexpr Signature kNew{I == 0 ? "SourceNode_SqlNode" : "SourceNode_HttpNode", "_0"};

    // Accepts only an instance of W; its column is read under a shared borrow and placed at index
    // I, and `type` allows subclasses of the variant to be created.
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        Arguments<kNew> a(args, kwargs);
        Column copy = a.template convert<"_0">([](PyObject* o) { return *typename W::Shared(W::expect(o)); });
        return SourceNodeClass::create(SourceColumn(std::in_place_index<I>, std::move(copy)), type);
    }

    // std::get<I> matches the alternative this variant type was made for, and the column is
    // returned wrapped in a new W instance.
    static PyObject* field_0(PyObject* self) {
        SourceNodeClass::Shared node(self);
        return W::create(std::get<I>(*node));
    }

    // The variants behave like one-element tuples: len() is 1 and only index 0 is valid.
    static Py_ssize_t len(PyObject*) { return 1; }

    // The key must convert to an unsigned 64-bit integer, and a type error from that conversion is
    // prefixed with idx; any index other than 0, such as node[1], raises IndexError.
    static PyObject* getitem(PyObject* self, PyObject* key) {
        auto index = [&] {
            try {
                return extract<std::uint64_t>(key);
            } catch (const ErrorAlreadySet&) {
                prefix_type_error("idx");
                throw;
            }
        }();
        if (index != 0) raise(PyExc_IndexError, "tuple index out of range");
        return field_0(self);
    }

    static inline PyGetSetDef getset[] = {
        {"_0", getter<field_0>, nullptr, "The column held by this variant", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    // Each variant is a subclass of SourceNode with the same object size, so SourceNode's repr and
    // methods read the same SourceColumn layout.
    static PyTypeObject* make(const char* name) {
        auto* type = make_type(name, static_cast<int>(sizeof(SourceNodeClass::Object)), 0, function_doc<kNew>(),
                               {
                                   {Py_tp_new, reinterpret_cast<void*>(constructor<construct>)},
                                   {Py_tp_getset, getset},
                                   {Py_mp_length, reinterpret_cast<void*>(length<len>)},
                                   {Py_sq_length, reinterpret_cast<void*>(length<len>)},
                                   {Py_mp_subscript, reinterpret_cast<void*>(binary<getitem>)},
                               },
                               reinterpret_cast<PyObject*>(SourceNodeClass::type));
        // __match_args__ = ('_0',) lets match patterns such as SourceNode.SqlNode(col) bind the
        // held column positionally.
        Ref match_args = check(Ref::steal(Py_BuildValue("(s)", "_0")));
        set_type_attribute(type, "__match_args__", match_args.get());
        return type;
    }
};

}  // namespace

// The module-level sql_column and http_column functions, both registered with an empty docstring.
PyMethodDef kSourceColumnFunctions[] = {
    QUELT_FUNCTION(kSqlColumn, "", sql_column),
    QUELT_FUNCTION(kHttpColumn, "", http_column),
    {nullptr, nullptr, 0, nullptr},
};

// Order matters: SqlValueNode and HttpValueNode must exist before the variants whose constructors
// expect them, and SourceNode must exist before the variants that subclass it.
void add_source_node(PyObject* module) {
    // The wrapper classes first: the variants' constructors accept them.
    SqlValueNodeClass::make("_quelt_rs.SqlValueNode", nullptr, {}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
    HttpValueNodeClass::make("_quelt_rs.HttpValueNode", nullptr, {}, Py_TPFLAGS_DISALLOW_INSTANTIATION);

    PyTypeObject* base =
        SourceNodeClass::make("_quelt_rs.SourceNode", "A source column, made by sql_column or http_column",
                              {
                                  {Py_tp_repr, reinterpret_cast<void*>(unary<source_repr>)},
                                  {Py_tp_methods, kSourceNodeMethods},
                              },
                              Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // make_source_node uses these entries for every column created by sql_column or http_column.
    g_variant_types[0] = Variant<0, SqlValueNodeClass>::make("_quelt_rs.SourceNode_SqlNode");
    g_variant_types[1] = Variant<1, HttpValueNodeClass>::make("_quelt_rs.SourceNode_HttpNode");
    // The variants are reachable as SourceNode.SqlNode and SourceNode.HttpNode; only SourceNode
    // itself is added to the module here.
    set_type_attribute(base, "SqlNode", reinterpret_cast<PyObject*>(g_variant_types[0]));
    set_type_attribute(base, "HttpNode", reinterpret_cast<PyObject*>(g_variant_types[1]));
    check_status(PyModule_AddObjectRef(module, "SourceNode", reinterpret_cast<PyObject*>(base)));
}

// Relies on add_source_node having already created SqlValueNodeClass::type.
void add_sql_value_node(PyObject* module) {
    check_status(PyModule_AddObjectRef(module, "SqlValueNode", reinterpret_cast<PyObject*>(SqlValueNodeClass::type)));
}

}  // namespace quelt::py
