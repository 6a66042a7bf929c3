// BreakdownBuilder and the `breakdown` method of every table-like class.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/breakdown.hpp"
#include "python/runtime/args.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

using BreakdownBuilderClass = Wrapper<std::optional<BreakdownBuilder>>;

// The arguments of `breakdown` as received: their Python types are checked,
// their words and level operations are not converted yet.
struct BreakdownArguments {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> aggregations;  // (column, type)
    std::optional<Expression> filter;
    Ref level_operations;  // null when None
    std::optional<std::string> node_id_separator;
};

inline constexpr Signature kBreakdown("breakdown", "breakdown_name", "grouping_keys", "aggregations", "filter=None",
                                      "level_operations=None", "node_id_separator=None");
inline constexpr FixedText kBreakdownDoc{
    "Create a breakdown operation\n"
    "\n"
    "# Arguments\n"
    "* `breakdown_name` - Name for the breakdown operation\n"
    "* `grouping_keys` - List of column names to group by at each level\n"
    "* `aggregations` - List of (column_name, aggregation_type) tuples\n"
    "* `filter` - Optional filter expression to apply before breakdown\n"
    "* `level_operations` - Optional list of level operations to apply at different levels; the totals of "
    "the levels above a level reflect the rows its operations remove, and when they remove every row the "
    "result has no rows, grand total included\n"
    "* `node_id_separator` - Optional separator used for constructing the node ID of a breakdown node "
    "(defaults to \":\")\n"
    "\n"
    "# Returns\n"
    "A BreakdownBuilder that can be converted back to TableBuilder via to_table_builder()"};

BreakdownArguments receive_breakdown_arguments(const Arguments<kBreakdown>& a);

// Takes `table` out (a default builder stays behind, whatever happens next),
// converts the aggregation types, the level operations and the filter, and
// returns a new BreakdownBuilder holding the expanded levels.
PyObject* start_breakdown(TableBuilder& table, BreakdownArguments arguments);

void add_breakdown_builder(PyObject* module);

}  // namespace quelt::py
