#include "core/node.hpp"

#include <mutex>
#include <unordered_set>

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
    std::vector<ValueNodeRef> columns;
    std::unordered_set<std::string_view> seen;
    for (const auto& v : table.value_nodes) {
        if (seen.insert(v.column().view()).second) columns.emplace_back(name, v.column());
    }
    auto remove_column = [&](const ColumnName& c) {
        std::erase_if(columns, [&](const ValueNodeRef& r) { return r.column() == c; });
    };
    for (const auto& operation : table.table_operations) {
        if (const auto* select = std::get_if<op::Select>(&operation)) {
            columns.clear();
            for (const auto& [column, _] : select->columns) columns.emplace_back(name, column);
        } else if (const auto* with = std::get_if<op::WithColumns>(&operation)) {
            for (const auto& [column, _] : with->columns) {
                remove_column(column);
                columns.emplace_back(name, column);
            }
        } else if (const auto* row_number = std::get_if<op::WithRowNumber>(&operation)) {
            columns.emplace_back(name, row_number->column);
        }
    }
    return columns;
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
    // Graphs are usually written again at a similar size: starting from the
    // last size spares the copies of a growing buffer.
    thread_local std::size_t last_size = 0;
    std::string out;
    out.reserve(last_size + last_size / 8);
    json::Writer w(out, style);
    if (auto error = write_graph(w, nodes)) return Error{*error};
    last_size = out.size();
    return out;
}

std::optional<std::string> write_graph(json::Writer& w, const std::vector<Node>& nodes) {
    w.begin_array();
    for (const auto& node : nodes) {
        w.begin_object();
        w.key("name");
        w.string(node.name.view());
        w.key("spec");
        if (auto error = tree::write_json(w, node.spec)) return error;
        if (node.metadata) {
            w.key("metadata");
            w.begin_object();
            if (node.metadata->exclude_from_output) {
                w.key("exclude_from_output");
                w.boolean(*node.metadata->exclude_from_output);
            }
            if (node.metadata->source) {
                w.key("source");
                w.string(*node.metadata->source);
            }
            w.end_object();
        }
        w.end_object();
    }
    w.end_array();
    return std::nullopt;
}

}  // namespace quelt
