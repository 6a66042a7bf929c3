// The unpivot builder: collects the description of one unpivot (wide data to
// long data) over a table builder, then closes the table into a node, adds
// the Unpivot node reading it and opens a new table over the unpivot's
// output columns.
#pragma once

#include <string>
#include <vector>

#include "core/table_builder.hpp"

namespace quelt {

class UnPivotBuilder {
public:
    explicit UnPivotBuilder(TableBuilder table) : table_(std::move(table)) {}

    // Columns are named by plain names (node and column both the name);
    // into_table points them at the table.  Nothing is checked against the
    // table's columns and duplicates are kept.
    UnPivotBuilder& add_retained_column(std::string_view name);
    UnPivotBuilder& add_retained_columns(const std::vector<std::string>& names);
    UnPivotBuilder& add_column_mapping(std::string_view source, std::string_view target);
    // Only the sources whose data type is `data_type` are unpivoted into target.
    UnPivotBuilder& add_column_mapping_by_type(const std::vector<std::string>& sources, DataType data_type,
                                               std::string_view target);
    UnPivotBuilder& with_write_unpivoted_column_name(std::string_view name);
    UnPivotBuilder& with_write_unpivoted_column_type(std::string_view name);
    UnPivotBuilder& with_attribute_index_name(std::string_view name);
    UnPivotBuilder& with_index_name(std::string_view name);

    const Unpivot& description() const noexcept { return spec_; }

    // The table builder with, appended, the Unpivot node and then the closed
    // table node; its new table (named by "table_") reads the retained
    // columns, the sorted distinct target columns, then the optional names.
    TableBuilder into_table() &&;

private:
    UnPivotBuilder& set(std::optional<ColumnName>& field, std::string_view name);

    Unpivot spec_;
    TableBuilder table_;
};

}  // namespace quelt
