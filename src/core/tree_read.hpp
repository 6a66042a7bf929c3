// Reading expressions, conditions, rule sets and aggregations back from the
// JSON form that tree::to_json writes (see shape.hpp for the layout).
//
// Struct and record members may come in any order and unknown members are
// skipped; a missing member is an error unless its field is optional, and a
// member given twice is an error.  The first error ends the read and its
// message is returned (worded like serde_json's, e.g. "missing field
// `decimals`"); malformed text gives the parser's message.  Nesting deeper
// than json::kMaxDepth is rejected, which also bounds the reader's recursion.
#pragma once

#include <string_view>

#include "core/breakdown_record.hpp"
#include "core/result.hpp"

namespace quelt::tree {

// Each reads one value from JSON text.  Fails with the JSON parser's message
// (json::parse) or with what the reader found where ("data did not match any
// variant of untagged enum ...").
Result<Expression> read_expression(std::string_view json);
Result<Condition> read_condition(std::string_view json);
Result<RuleSet> read_rule_set(std::string_view json);
Result<Aggregation> read_aggregation(std::string_view json);
// A breakdown record: its members in any order, unknown members
// (such as "type") skipped; "node_id_separator" and "level_operations" may
// be missing.
Result<Breakdown> read_breakdown(std::string_view json);
// "x" (node and column x) or ["node", "column"].
Result<ValueNodeRef> read_value_node_ref(std::string_view json);

}  // namespace quelt::tree
