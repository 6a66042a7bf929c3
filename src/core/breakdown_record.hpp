// The breakdown record: grouping keys, aggregations, a row filter,
// the node id separator and the level operations; also the generic node kind
// "Breakdown" of the graph.  What it computes and how it expands are in
// breakdown.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.hpp"

namespace quelt {

// ---- the record ----------------------------------------------------------------------------

// Levels start <= L < end.
struct LevelRange {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"start", "end"});
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    QUELT_FIELDS(start, end)

    bool contains(std::uint64_t level) const { return start <= level && level < end; }
};

// The level operations are the table operations of the same names, applied
// to one level's rows: a sort; a filter; a limit that keeps, under each
// parent node, only the children ranked offset+1 ... offset+limit.
namespace level {
using Sort = op::Sort;
using Filter = op::Filter;
using Limit = op::Limit;
}  // namespace level

using LevelOperation = std::variant<level::Sort, level::Filter, level::Limit>;
// An operation and the levels it applies to (every level when no range).
using LevelOperationEntry = std::pair<std::optional<LevelRange>, LevelOperation>;

struct Breakdown {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>(
        {"attributes", "value_nodes", "filter", "node_id_separator", "level_operations"});
    // A breakdown read without level operations has none.
    static constexpr auto defaulted_fields = std::to_array<bool>({false, false, false, false, true});
    std::vector<ValueNodeRef> attributes;  // the grouping keys, outermost first
    std::vector<Aggregation> value_nodes;
    Condition filter;                              // True when none is given
    std::optional<std::string> node_id_separator;  // ":" when absent
    std::vector<LevelOperationEntry> level_operations;
    QUELT_FIELDS(attributes, value_nodes, filter, node_id_separator, level_operations)
};

// The "type" of a breakdown node in the graph JSON.
inline constexpr std::string_view kBreakdownKind = "Breakdown";

// The output columns with names of their own.
inline constexpr std::string_view BRK_NODE_ID = "NODE_ID";
inline constexpr std::string_view BRK_NODE_NAME = "NODE_NAME";
inline constexpr std::string_view BRK_LEVEL_NAME = "LEVEL_NAME";
inline constexpr std::string_view BRK_LEVEL_VALUE = "LEVEL_VALUE";
inline constexpr std::string_view BRK_PARENT_NODE_ID = "PARENT_NODE_ID";
inline constexpr std::string_view kNodeOrder = "NODE_ORDER";
inline constexpr std::string_view kNodeOrderPath = "NODE_ORDER_PATH";

}  // namespace quelt
