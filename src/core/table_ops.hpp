// What every table-like builder offers (the table builder and the fork and
// partition branch builders): chained filters and computed columns on its
// open table, handing its table over (a default builder stays behind),
// building it, and forking or partitioning it.
//
// A builder derives from TableOps<Self> and gives access to its table with
// `TableBuilder& table_builder()`.  The fork and partition operations are
// defined in fork.hpp, breakdown in breakdown.hpp, which a caller of them
// includes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/breakdown_record.hpp"

namespace quelt {

class TableBuilder;
class ForkBuilder;
class SubsetBuilder;
class BreakdownBuilder;

template <class Self>
class TableOps {
public:
    Self& filter(Condition condition);
    Self& with_column(std::string_view name, Expression expression);
    // Takes the table out, leaving a default builder in its place.
    TableBuilder into_table_builder();
    // TableBuilder::build of the taken-out table: fails with the message of
    // the first two different nodes that share a name.
    Result<std::vector<Node>> build();
    // Moves the table into a new fork named by `prefix` ("fork_" when none)
    // and the naming rule.
    ForkBuilder fork(std::optional<std::string> prefix = std::nullopt);
    // Moves the table into a new partition named by "partition_".
    SubsetBuilder partition();
    // Moves the table into a breakdown by `keys` (outermost first), expanded
    // at once into one pending table per level (breakdown.hpp).
    BreakdownBuilder breakdown(std::string_view name, const std::vector<ColumnName>& keys,
                               std::vector<Aggregation> aggregations, Condition filter,
                               std::vector<LevelOperationEntry> level_operations,
                               std::optional<std::string> node_id_separator);

private:
    TableBuilder& table() { return static_cast<Self&>(*this).table_builder(); }
};

}  // namespace quelt
