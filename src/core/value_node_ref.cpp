#include "core/value_node_ref.hpp"

#include "core/json_debug.hpp"

namespace quelt {

void ValueNodeRef::write_json(json::Writer& w) const {
    if (node_.empty() || node_.view() == column_.view()) {
        w.string(column_.view());
        return;
    }
    w.begin_array();
    w.string(node_.view());
    w.string(column_.view());
    w.end_array();
}

Result<ValueNodeRef> ValueNodeRef::from_json(const json::Value& v) {
    if (const auto* s = v.get_if<std::string>()) {
        return ValueNodeRef(NodeName(*s));
    }
    if (const auto* a = v.get_if<json::Array>()) {
        if (a->size() == 2) {
            const auto* node = (*a)[0].get_if<std::string>();
            const auto* column = (*a)[1].get_if<std::string>();
            if (node && column) return ValueNodeRef(NodeName(*node), ColumnName(*column));
        }
    }
    return Error{"data did not match any variant of untagged enum Raw"};
}

std::string ValueNodeRef::debug_string() const {
    std::string out = "NodeRef(";
    json::append_debug_quoted(out, node_.view());
    out += ", ";
    json::append_debug_quoted(out, column_.view());
    out += ')';
    return out;
}

}  // namespace quelt
