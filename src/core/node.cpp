/*
 * Holds the process-wide registry of generic node readers, the two lookups between aggregations,
 * columns and words, and the JSON writing of nodes and whole graphs. The registry is one
 * function-local static guarded by a shared mutex: add takes it exclusively and replaces any
 * earlier reader of the same kind, while find takes it shared and returns a copy of the reader.
 * write_graph writes an array and calls write_node for each node in order; write_node writes the
 * name, the spec through tree::write_json and, when metadata is present, only its set members. The
 * first failing spec write ends the whole graph and is returned as is.
 */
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
    // insert_or_assign, so registering one kind twice keeps the later reader instead of failing.
    readers_.insert_or_assign(std::move(kind), std::move(reader));
}

std::optional<GenericRegistry::Reader> GenericRegistry::find(std::string_view kind) const {
    std::shared_lock guard(lock_);
    // readers_ compares with std::less<>, so the string_view is looked up without first building a
    // std::string.
    auto it = readers_.find(kind);
    if (it == readers_.end()) return std::nullopt;
    // The reader is returned by copy, so the caller can run it after the lock is released, even if
    // add replaces it meanwhile.
    return it->second;
}

const ColumnName& aggregation_column(const Aggregation& aggregation) {
    return std::visit(
        [](const auto& a) -> const ColumnName& {
            // Single aggregations have a `column` member; Weighted ones do not, so their column is
            // taken from `value` and never from `weight`.
            if constexpr (requires { a.column; }) {
                return a.column.column();
            } else {
                return a.value.column();
            }
        },
        aggregation);
}

std::optional<Aggregation> aggregation_from_word(const ColumnName& column, std::string_view word,
                                                 AggregationWords match) {
    // The aggregation refers to the node named exactly like the column.
    ValueNodeRef ref{NodeName::from(column)};
    // With AnyCase, "Average" becomes "average" and gives Avg. With Exact, "SUM" matches none of
    // the words below and gives nullopt.
    std::string matched = match == AggregationWords::AnyCase ? ascii_lower(word) : std::string(word);
    if (matched == "sum") return aggregation::Sum{ref};
    if (matched == "avg" || (match == AggregationWords::AnyCase && matched == "average")) return aggregation::Avg{ref};
    if (matched == "median") return aggregation::Median{ref};
    if (matched == "unique") return aggregation::Unique{ref};
    return std::nullopt;
}

template <class Spec>
Status write_node(json::Writer& w, const NodeName& name, const Spec& spec,
                  const std::optional<NodeMetadata>& metadata) {
    w.begin_object();
    w.key("name");
    w.name(name);
    w.key("spec");
    // A failing spec write returns at once, so the object opened above is left unclosed in the
    // writer.
    if (Status written = tree::write_json(w, spec); !written) return written;
    if (metadata) {
        // Each member of the metadata only when it is set.
        w.key("metadata");
        w.begin_object();
        std::size_t index = 0;
        std::apply(
            [&](const auto&... member) {
                (
                    [&](const auto& value) {
                        // The index advances before the unset check, so keys stay paired with
                        // their fields even when earlier fields are unset; this relies on
                        // field_names listing the fields in the order fields() returns them.
                        const std::string_view key = NodeMetadata::field_names[index++];
                        if (!value) return;
                        w.key(key);
                        // Boolean members are written as JSON booleans; every other member is
                        // written as a string.
                        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) w.boolean(*value);
                        else w.string(*value);
                    }(member),
                    ...);
            },
            metadata->fields());
        w.end_object();
    }
    w.end_object();
    return {};
}

// The template body lives only in this file, so these two spec types are the only ones other files
// can pass.
template Status write_node(json::Writer&, const NodeName&, const NodeSpec&, const std::optional<NodeMetadata>&);
template Status write_node(json::Writer&, const NodeName&, const Table&, const std::optional<NodeMetadata>&);

Status write_graph(json::Writer& w, const std::vector<Node>& nodes) {
    w.begin_array();
    for (const auto& node : nodes) {
        if (Status written = write_node(w, node.name, node.spec, node.metadata); !written) return written;
    }
    w.end_array();
    return {};
}

}  // namespace quelt
