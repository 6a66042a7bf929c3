// Source columns as a caller names them: the name given (which becomes the
// graph node's name) and the source record, and the table that reads them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/source_nodes.hpp"

namespace quelt {

struct SqlColumn {
    std::string name;
    SqlValueNode record;
};

struct HttpColumn {
    std::string name;
    HttpValueNode record;
};

using SourceColumn = std::variant<SqlColumn, HttpColumn>;

class TableBuilder;

// A builder whose table reads `columns`, in order: each becomes a source
// node named as given; a SQL column's output column takes that name too, an
// HTTP column's keeps the column name of its record.
TableBuilder table_from_source_columns(std::vector<SourceColumn> columns);

}  // namespace quelt
