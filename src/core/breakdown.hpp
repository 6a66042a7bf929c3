// The hierarchical breakdown: a table turned into a tree of totals held as
// the rows of one table.  For grouping keys k1 ... kN there are N+1 levels:
// level 0 is the grand total and level L holds one row per distinct
// combination of k1 ... kL.  Every row carries its aggregated values, a node
// id built from its key values, its parent's id, a display name, the name
// and number of its level, its order among its siblings and the dotted path
// of orders from the root.
//
// The breakdown expands into ordinary table operations: a fork of the input
// with one branch per level (each a group-by, or window columns when level
// operations must see rows across levels), the union of the levels, and the
// joins that compute the order paths.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/breakdown_record.hpp"
#include "core/fork.hpp"

namespace quelt {

// ---- the builder between expansion and combination ------------------------------------------

struct BreakdownLevelBuilder {
    TableBuilder table;                 // the level's rows, still pending
    std::vector<ColumnName> key_names;  // the level's grouping keys k1 ... kL
};

class BreakdownBuilder {
public:
    BreakdownBuilder(std::vector<BreakdownLevelBuilder> levels, ForkBuilder fork,
                     std::vector<ColumnName> aggregation_names, NodeName breakdown_name);

    std::size_t num_levels() const noexcept { return levels_.size(); }
    const TableBuilder& level_table(std::size_t level) const { return levels_.at(level).table; }
    // Replaces a level's table; its key names stay.
    void set_level_table(std::size_t level, TableBuilder table) { levels_.at(level).table = std::move(table); }
    const std::vector<ColumnName>& aggregation_names() const noexcept { return aggregation_names_; }
    // Whether `name` can be a scalar column: fails with a message for the
    // caller ("Scalar column 'x' would replace ...") when it would replace one
    // of the tree's own columns or an aggregation's.  add_scalar_column itself
    // does not check.
    Status scalar_column_clash(std::string_view name) const;
    void add_scalar_column(ColumnName name, PredicateValue value) {
        scalar_columns_.emplace_back(std::move(name), std::move(value));
    }
    const NodeName& breakdown_name() const noexcept { return breakdown_name_; }
    // Names only the final table; the fork and the level tables keep theirs.
    void set_breakdown_name(NodeName name) { breakdown_name_ = std::move(name); }
    const NodeName& fork_name() const noexcept { return fork_.name(); }

    // Combines the levels into one table with node orders and order paths.
    TableBuilder to_table_ops() &&;

private:
    std::vector<BreakdownLevelBuilder> levels_;
    ForkBuilder fork_;  // the fork the levels came from, without its branches
    std::vector<ColumnName> aggregation_names_;
    std::vector<std::pair<ColumnName, PredicateValue>> scalar_columns_;
    NodeName breakdown_name_;
};

// ---- expansion --------------------------------------------------------------------------

// The level columns of level `level` with keys `keys` (k1 ... kL) and node
// id separator `separator`.
Expression create_level_name(std::size_t level, const std::vector<ColumnName>& keys);
Expression create_node_id(std::size_t level, const std::vector<ColumnName>& keys, std::string_view separator);
Expression create_parent(std::size_t level, const std::vector<ColumnName>& keys, std::string_view separator);
Expression create_node_name(std::size_t level, const std::vector<ColumnName>& keys);

// For level 0 the expression itself; otherwise the expression over the
// level's groups, so that every row carries the value of its own group.
Expression build_column_level_expressions(std::size_t level, const std::vector<ColumnName>& keys,
                                          Expression expression);

// A copy of `operation` in which every column reference whose column is a
// key of `renames` refers to the mapped name instead.
LevelOperation rewrite_level_op(const std::map<ColumnName, ColumnName>& renames, const LevelOperation& operation);

// Expands the breakdown over `input` into one pending table per level:
// group-bys when it has no level operations, window columns otherwise.
BreakdownBuilder apply_breakdown_to(const Breakdown& breakdown, TableBuilder input, const NodeName& name);

// The whole expansion of a node of kind "Breakdown" named `name`: its input
// table, the levels, their combination, built into nodes.
std::vector<Node> expand_group(const Breakdown& breakdown, const NodeName& name);

// ---- the generic node kind "Breakdown" ---------------------------------------------------------

class BreakdownSpec final : public GenericNodeSpec {
public:
    explicit BreakdownSpec(Breakdown breakdown) : breakdown_(std::move(breakdown)) {}
    const Breakdown& breakdown() const noexcept { return breakdown_; }

    std::vector<Node> expand(const NodeName& name) const override { return expand_group(breakdown_, name); }
    std::string debug_string() const override;
    void visit_refs(const std::function<void(const ValueNodeRef&)>& visit) const override;
    void visit_refs_mut(const std::function<void(ValueNodeRef&)>& visit) override;
    std::unique_ptr<GenericNodeSpec> clone() const override { return std::make_unique<BreakdownSpec>(*this); }
    Status write_members(json::Writer& w) const override;
    std::string_view kind_name() const override { return kBreakdownKind; }

private:
    Breakdown breakdown_;
};

// Adds "Breakdown" and its JSON reader to the generic-node registry.
void register_breakdown_kind();

// ---- on every table-like builder ----------------------------------------------------------------

template <class Self>
BreakdownBuilder TableOps<Self>::breakdown(std::string_view name, const std::vector<ColumnName>& keys,
                                           std::vector<Aggregation> aggregations, Condition filter,
                                           std::vector<LevelOperationEntry> level_operations,
                                           std::optional<std::string> node_id_separator) {
    Breakdown spec;
    for (const auto& key : keys) spec.attributes.emplace_back(NodeName::from(key));
    spec.value_nodes = std::move(aggregations);
    spec.filter = std::move(filter);
    spec.node_id_separator = std::move(node_id_separator);
    spec.level_operations = std::move(level_operations);
    NodeName breakdown_name(name);
    return apply_breakdown_to(spec, into_table_builder(), breakdown_name);
}

}  // namespace quelt
