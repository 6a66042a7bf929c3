// Source columns: graph nodes that the service reads from a data view,
// by a SQL projection, a GraphQL array parameter or an HTTP data source.
#pragma once

#include <optional>
#include <string>

#include "core/data_type.hpp"
#include "core/json_value.hpp"
#include "core/names.hpp"
#include "core/shape.hpp"

namespace quelt {

// What the table builder needs from any source column record.  A record
// without a column name of its own produces the column named like its node.
struct SqlValueNode {
    static constexpr std::string_view name = "SqlValueNode";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names =
        std::to_array<std::string_view>({"sql_projection", "data_view_name", "data_type", "column_name"});
    std::string sql_projection;
    DataViewName data_view_name;
    DataType data_type = DataType::Int;
    std::optional<ColumnName> column_name;
    QUELT_FIELDS(sql_projection, data_view_name, data_type, column_name)

    ColumnName column_name_for(const NodeName& node) const { return column_name ? *column_name : to_column_name(node); }
    void set_column_name(ColumnName column) { column_name = std::move(column); }
};

struct GraphQlArrayParam {
    static constexpr std::string_view name = "GraphQlArrayParam";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names =
        std::to_array<std::string_view>({"param_name", "value", "data_view_name", "data_type", "column_name"});
    std::string param_name;
    std::string value;
    DataViewName data_view_name;
    DataType data_type = DataType::Int;
    std::optional<ColumnName> column_name;
    QUELT_FIELDS(param_name, value, data_view_name, data_type, column_name)

    ColumnName column_name_for(const NodeName& node) const { return column_name ? *column_name : to_column_name(node); }
    void set_column_name(ColumnName column) { column_name = std::move(column); }
};

struct HttpValueNode {
    static constexpr std::string_view name = "HttpValueNode";
    static constexpr Shape shape = Shape::Tagged;
    static constexpr auto field_names =
        std::to_array<std::string_view>({"params", "data_view_name", "data_type", "column_name"});
    json::Object params;
    DataViewName data_view_name;
    DataType data_type = DataType::Int;
    ColumnName column_name;
    QUELT_FIELDS(params, data_view_name, data_type, column_name)

    ColumnName column_name_for(const NodeName&) const { return column_name; }
    void set_column_name(ColumnName column) { column_name = std::move(column); }
};

template <class T>
concept SourceColumnNodeSpec = requires(T t, const T ct, const NodeName& n, ColumnName c) {
    { ct.column_name_for(n) } -> std::same_as<ColumnName>;
    { ct.data_view_name } -> std::convertible_to<DataViewName>;
    t.set_column_name(c);
};

static_assert(SourceColumnNodeSpec<SqlValueNode>);
static_assert(SourceColumnNodeSpec<GraphQlArrayParam>);
static_assert(SourceColumnNodeSpec<HttpValueNode>);

}  // namespace quelt
