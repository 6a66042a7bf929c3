/*
 * Collects an Unpivot description through chained calls that each return the builder. Every column
 * is first named by a plain reference, and into_table repoints each reference at the current
 * table's node. into_table then lists the unpivot's output columns and closes the table with a new
 * Unpivot node. The builder is consumed by that call.
 */
#include "core/unpivot.hpp"

#include <algorithm>

#include "core/naming.hpp"
#include "core/tree_refs.hpp"

namespace quelt {

namespace {
// Node and column both come from the one name, through ValueNodeRef's single-name constructor.
ValueNodeRef plain(std::string_view name) { return ValueNodeRef(NodeName(name)); }
}  // namespace

UnPivotBuilder& UnPivotBuilder::set(std::optional<ColumnName>& field, std::string_view name) {
    // A later call for the same option overwrites the earlier name.
    field = ColumnName(name);
    return *this;
}

UnPivotBuilder& UnPivotBuilder::add_retained_column(std::string_view name) {
    spec_.retained_columns.push_back(plain(name));
    return *this;
}

UnPivotBuilder& UnPivotBuilder::add_retained_columns(const std::vector<std::string>& names) {
    for (const auto& name : names) add_retained_column(name);
    return *this;
}

UnPivotBuilder& UnPivotBuilder::add_column_mapping(std::string_view source, std::string_view target) {
    spec_.column_mappings.push_back(ColumnMapping{mapping::ByName{plain(source)}, ColumnName(target)});
    return *this;
}

UnPivotBuilder& UnPivotBuilder::add_column_mapping_by_type(const std::vector<std::string>& sources, DataType data_type,
                                                           std::string_view target) {
    mapping::ByDataType by_type{data_type, {}};
    // Every candidate source is stored; selecting by data type happens wherever the description is
    // used.
    for (const auto& source : sources) by_type.potential_sources.push_back(plain(source));
    spec_.column_mappings.push_back(ColumnMapping{std::move(by_type), ColumnName(target)});
    return *this;
}

UnPivotBuilder& UnPivotBuilder::with_write_unpivoted_column_name(std::string_view name) {
    return set(spec_.write_unpivoted_column_name, name);
}

UnPivotBuilder& UnPivotBuilder::with_write_unpivoted_column_type(std::string_view name) {
    return set(spec_.write_unpivoted_column_type, name);
}

UnPivotBuilder& UnPivotBuilder::with_attribute_index_name(std::string_view name) {
    return set(spec_.attribute_index_name, name);
}

UnPivotBuilder& UnPivotBuilder::with_index_name(std::string_view name) { return set(spec_.index_name, name); }

TableBuilder UnPivotBuilder::into_table() && {
    // Read before table_ is moved out further below.
    const NodeName table_name = table_.name();
    NodeName unpivot_name = gen_node_name("unpivot_");
    // Rewrites every reference in the description, including mapping sources, so that it reads
    // from the table being closed.
    tree::rewrite_refs(spec_, [&](ValueNodeRef& r) { r.set_node(table_name); });

    std::vector<ValueNodeRef> outputs;
    // Retained columns keep their order and duplicates and are now read from the unpivot node.
    for (const auto& r : spec_.retained_columns) outputs.emplace_back(unpivot_name, r.column());
    std::vector<ColumnName> targets;
    for (const auto& m : spec_.column_mappings) targets.push_back(m.target_column);
    std::sort(targets.begin(), targets.end());
    // Several mappings may share a target, so targets are sorted and deduplicated, e.g. b, a, b
    // becomes a, b.
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (auto& t : targets) outputs.emplace_back(unpivot_name, std::move(t));
    // Only the optional names that were set add an output, always in this order.
    for (const auto* name : {&spec_.write_unpivoted_column_name, &spec_.write_unpivoted_column_type,
                             &spec_.attribute_index_name, &spec_.index_name}) {
        if (*name) outputs.emplace_back(unpivot_name, **name);
    }

    TableBuilder table = std::move(table_);
    // The unpivot node takes the rewritten description; the new table, named with the "table_"
    // prefix, reads the outputs collected above.
    table.close_into(Node{unpivot_name, std::move(spec_), std::nullopt}, Table{std::move(outputs), {}},
                     gen_node_name("table_"));
    return table;
}

}  // namespace quelt
