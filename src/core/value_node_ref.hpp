// A reference to one column produced by one graph node.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/json_writer.hpp"
#include "core/names.hpp"

namespace quelt {

class ValueNodeRef {
public:
    ValueNodeRef() = default;
    ValueNodeRef(NodeName node, ColumnName column) : node_(std::move(node)), column_(std::move(column)) {}
    // A source column node is named like the column it produces.
    explicit ValueNodeRef(const NodeName& name) : node_(name), column_(to_column_name(name)) {}

    const NodeName& node() const noexcept { return node_; }
    const ColumnName& column() const noexcept { return column_; }
    void set_node(NodeName node) { node_ = std::move(node); }

    friend bool operator==(const ValueNodeRef&, const ValueNodeRef&) = default;

    // "x" when node and column agree or node is empty, else ["node", "x"].
    void write_json(json::Writer& w) const;
    // NodeRef("node", "column")
    std::string debug_string() const;

private:
    NodeName node_;
    ColumnName column_;
};

}  // namespace quelt

template <>
struct std::hash<quelt::ValueNodeRef> {
    std::size_t operator()(const quelt::ValueNodeRef& r) const noexcept {
        std::size_t h = std::hash<quelt::NodeName>{}(r.node());
        return h ^ (std::hash<quelt::ColumnName>{}(r.column()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
