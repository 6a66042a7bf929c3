// NodeMetadata: where a node came from and whether its column stays out of
// the output.  A stand-alone value class.
#include "core/node_metadata.hpp"

#include "python/classes/classes.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

namespace {

using Metadata = Wrapper<NodeMetadata>;

// Both arguments are optional and default to None, so NodeMetadata() leaves both fields unset.
constexpr Signature kNew("NodeMetadata", "exclude_from_output=None", "source=None");

// Each keyword is converted before the value is built, so a wrong type for either one raises
// before any object exists; the finished value is then moved into a new instance of `type`.
PyObject* metadata_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments<kNew> a(args, kwargs);
    NodeMetadata value;
    value.exclude_from_output = a.optional<bool, "exclude_from_output">();
    value.source = a.optional<std::string, "source">();
    return Metadata::create(std::move(value), type);
}

// Returns None when no source is set, otherwise a new str holding it.
PyObject* get_source(PyObject* self) {
    Metadata::Shared m(self);
    return m->source ? new_str(*m->source) : none();
}

// The Python value is converted before the exclusive borrow is taken, so a failed conversion
// leaves the stored source unchanged and no conversion code runs while the object is held.
void set_source(PyObject* self, PyObject* value) {
    auto source = extract<std::optional<std::string>>(value);
    Metadata::Exclusive m(self);
    m->source = std::move(source);
}

// The field has three states: unset gives None, and a set value gives the shared True or False
// with a new reference.
PyObject* get_exclude_from_output(PyObject* self) {
    Metadata::Shared m(self);
    if (!m->exclude_from_output) return none();
    return Py_NewRef(*m->exclude_from_output ? Py_True : Py_False);
}

void set_exclude_from_output(PyObject* self, PyObject* value) {
    auto exclude = extract<std::optional<bool>>(value);
    Metadata::Exclusive m(self);
    m->exclude_from_output = exclude;
}

// Booleans print in lower case and the source is quoted without escaping, e.g.
// NodeMetadata(exclude_from_output=true, source='user'); an unset field prints None.
PyObject* metadata_repr(PyObject* self) {
    Metadata::Shared m(self);
    std::string out = "NodeMetadata(exclude_from_output=";
    out += !m->exclude_from_output ? "None" : *m->exclude_from_output ? "true" : "false";
    out += ", source=";
    out += m->source ? "'" + *m->source + "'" : "None";
    out += ')';
    return new_str(out);
}

// Both attributes can be read and written; the all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"source", getter<get_source>, setter<set_source>, "Origin of the node, or None", nullptr},
    {"exclude_from_output", getter<get_exclude_from_output>, setter<set_exclude_from_output>,
     "Whether the node's column stays out of the final output, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring begins with the signature text derived from kNew, followed by the description.
constexpr const char* kDoc =
    function_doc<kNew,
                 "Metadata associated with a node in the calculation graph.\n"
                 "\n"
                 "This class provides information about a node's origin and behavior:\n"
                 "- `exclude_from_output`: If true, the node's column will not appear in the final output.\n"
                 "  This is typically used for internal join columns from `local_nodes`.\n"
                 "- `source`: Indicates the origin of the node (e.g., \"user\", \"local_nodes\", \"system\").\n"
                 "\n"
                 "Note: NodeMetadata is primarily used internally by the engine. When defining nodes\n"
                 "through the Python DSL, metadata is automatically set for local_nodes in DataView\n"
                 "configurations. Users typically don't need to set metadata directly.">();

}  // namespace

// Unlike the builder classes, this type has a tp_new slot, so Python code can instantiate it
// directly.
void add_node_metadata(PyObject* module) {
    PyTypeObject* type = Metadata::make("_quelt_rs.NodeMetadata", kDoc,
                                        {
                                            {Py_tp_new, reinterpret_cast<void*>(constructor<metadata_new>)},
                                            {Py_tp_repr, reinterpret_cast<void*>(unary<metadata_repr>)},
                                            {Py_tp_getset, kGetSet},
                                        });
    // PyModule_AddObjectRef does not steal the type's reference; the module gets its own.
    check_status(PyModule_AddObjectRef(module, "NodeMetadata", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
