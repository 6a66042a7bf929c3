/*
 * Writes a reference as JSON: just the column name when the node is empty or has the same text,
 * otherwise a [node, column] array. Also writes a quoted debug form.
 */
#include "core/value_node_ref.hpp"

#include "core/json_debug.hpp"

namespace quelt {

void ValueNodeRef::write_json(json::Writer& w) const {
    if (node_.empty() || node_.view() == column_.view()) {
        w.name(column_);
        return;
    }
    w.begin_array();
    w.name(node_);
    w.name(column_);
    w.end_array();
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
