#include "core/node.hpp"

#include <mutex>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/current_columns.hpp"
#include "core/graph_json.hpp"
#include "core/text.hpp"
#include "core/tree_json.hpp"

namespace quelt {

GenericRegistry& GenericRegistry::instance() {
    static GenericRegistry registry;
    return registry;
}

void GenericRegistry::add(std::string kind, Reader reader) {
    std::unique_lock guard(lock_);
    readers_.insert_or_assign(std::move(kind), std::move(reader));
}

std::optional<GenericRegistry::Reader> GenericRegistry::find(std::string_view kind) const {
    std::shared_lock guard(lock_);
    auto it = readers_.find(kind);
    if (it == readers_.end()) return std::nullopt;
    return it->second;
}

std::vector<ValueNodeRef> table_columns(const NodeName& name, const Table& table) {
    return CurrentColumns(table).refs(name);
}

const ColumnName& aggregation_column(const Aggregation& aggregation) {
    return std::visit(
        [](const auto& a) -> const ColumnName& {
            if constexpr (requires { a.column; }) {
                return a.column.column();
            } else {
                return a.value.column();
            }
        },
        aggregation);
}

std::optional<Aggregation> group_by_aggregation(const ColumnName& column, std::string_view kind) {
    ValueNodeRef ref{NodeName::from(column)};
    std::string word = ascii_lower(kind);
    if (word == "sum") return aggregation::Sum{ref};
    if (word == "avg" || word == "average") return aggregation::Avg{ref};
    if (word == "median") return aggregation::Median{ref};
    if (word == "unique") return aggregation::Unique{ref};
    return std::nullopt;
}

Result<std::string> graph_to_json(const std::vector<Node>& nodes, json::Style style) {
    json::Buffer out;
    json::Writer w(out, style);
    if (auto error = write_graph(w, nodes)) return Error{*error};
    return out.str();
}

template <class Spec>
std::optional<std::string> write_node(json::Writer& w, const NodeName& name, const Spec& spec,
                                      const std::optional<NodeMetadata>& metadata) {
    w.begin_object();
    w.key("name");
    w.name(name);
    w.key("spec");
    if (auto error = tree::write_json(w, spec)) return error;
    if (metadata) {
        // Each member of the metadata only when it is set.
        w.key("metadata");
        w.begin_object();
        std::size_t index = 0;
        std::apply(
            [&](const auto&... member) {
                (
                    [&](const auto& value) {
                        const std::string_view key = NodeMetadata::field_names[index++];
                        if (!value) return;
                        w.key(key);
                        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) w.boolean(*value);
                        else w.string(*value);
                    }(member),
                    ...);
            },
            metadata->fields());
        w.end_object();
    }
    w.end_object();
    return std::nullopt;
}

template std::optional<std::string> write_node(json::Writer&, const NodeName&, const NodeSpec&,
                                               const std::optional<NodeMetadata>&);
template std::optional<std::string> write_node(json::Writer&, const NodeName&, const Table&,
                                               const std::optional<NodeMetadata>&);

std::optional<std::string> write_graph(json::Writer& w, const std::vector<Node>& nodes) {
    w.begin_array();
    for (const auto& node : nodes) {
        if (auto error = write_node(w, node.name, node.spec, node.metadata)) return error;
    }
    w.end_array();
    return std::nullopt;
}

}  // namespace quelt
