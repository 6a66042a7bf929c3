// What several C++ tests use and the library does not: graphs and tables as
// text or columns, statuses as comparable values, expression shorthands.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/current_columns.hpp"
#include "core/data_type.hpp"
#include "core/expression_helpers.hpp"
#include "core/json_writer.hpp"
#include "core/node.hpp"
#include "core/result.hpp"

namespace quelt::test {

// The message of a failed status, nullopt for success: a value that
// compares and prints.
inline std::optional<std::string> message_of(const Status& status) {
    if (status) return std::nullopt;
    return status.error();
}

// The graph as JSON: an array of nodes.  Fails only if a generic node
// kind's own writer fails.
inline Result<std::string> graph_to_json(const std::vector<Node>& nodes, json::Style style) {
    json::Buffer out;
    json::Writer w(out, style);
    if (Status written = write_graph(w, nodes); !written) return written.failure();
    return out.str();
}

// The current columns of a table with the given name, read from the table
// alone (what a builder keeps up to date as it goes).
inline std::vector<ValueNodeRef> table_columns(const NodeName& name, const Table& table) {
    return CurrentColumns(table).refs(name);
}

// StringConcat of `e` followed by `others`.
inline Expression concat_with_sep(Expression e, std::vector<Expression> others, std::string separator,
                                  bool ignore_nulls) {
    others.insert(others.begin(), std::move(e));
    return concat_expressions_with_sep(std::move(others), std::move(separator), ignore_nulls);
}

// Exact, case-sensitive lookups of the enumerations by name.
constexpr std::optional<DataType> data_type_from_name(std::string_view name) {
    return enum_from_name<DataType>(kDataTypeNames, name);
}
constexpr std::optional<JoinMode> join_mode_from_name(std::string_view name) {
    return enum_from_name<JoinMode>(kJoinModeNames, name);
}

}  // namespace quelt::test
