/*
 * Expands a breakdown record into table operations whose result holds one row per tree node.
 * apply_breakdown_to picks one of two paths. Without level operations, each level is its own
 * group-by branch of a fork of the input. With them, every level's columns are first added to the
 * input rows as window expressions, deepest level first, and then one fork branch per level keeps
 * a single row per node. Both paths hand their branches to a BreakdownBuilder, whose to_table_ops
 * unions them, numbers siblings and joins each row to its ancestors to build the dotted order
 * path.
 */
#include "core/breakdown.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/expression_helpers.hpp"
#include "core/naming.hpp"
#include "core/tree_json.hpp"
#include "core/tree_read.hpp"
#include "core/tree_refs.hpp"

namespace quelt {

namespace {

Expression lit_int(std::int64_t v) { return value(pv::Int{v}); }

// A key's value as text, "NULL" for a null value.
Expression key_text(const ColumnName& key) { return expr::Coalesce{{col(key.view()), lit("NULL")}}; }

// "root" followed by the text of each key.
std::vector<Expression> root_and_keys(const std::vector<ColumnName>& keys, std::size_t count) {
    // Only the first `count` keys are used, so `count` must not exceed keys.size(); a count of 0
    // gives just "root".
    std::vector<Expression> parts{lit("root")};
    for (std::size_t i = 0; i < count; ++i) parts.push_back(key_text(keys[i]));
    return parts;
}

// A breakdown with no separator set uses ":".
std::string separator_of(const Breakdown& breakdown) { return breakdown.node_id_separator.value_or(":"); }

// The column names of the first `level` grouping keys; level 0 gives none, and `level` must not
// exceed the number of attributes.
std::vector<ColumnName> key_columns(const Breakdown& breakdown, std::size_t level) {
    std::vector<ColumnName> keys;
    for (std::size_t i = 0; i < level; ++i) keys.push_back(breakdown.attributes[i].column());
    return keys;
}

// The five level columns of level L, in the order the level tables add them.
NamedExpressions level_columns(std::size_t level, const std::vector<ColumnName>& keys, std::string_view separator) {
    // For level 2 with keys (region, city): LEVEL_VALUE 2, LEVEL_NAME "city", NODE_ID from "root"
    // plus both keys' text, PARENT_NODE_ID from "root" plus region's text, NODE_NAME the text of
    // city.
    return {
        {ColumnName(BRK_LEVEL_VALUE), lit_int(static_cast<std::int64_t>(level))},
        {ColumnName(BRK_LEVEL_NAME), create_level_name(level, keys)},
        {ColumnName(BRK_NODE_ID), create_node_id(level, keys, separator)},
        {ColumnName(BRK_PARENT_NODE_ID), create_parent(level, keys, separator)},
        {ColumnName(BRK_NODE_NAME), create_node_name(level, keys)},
    };
}

// The value of an aggregation over the rows of one group.
Expression aggregate_value(const Aggregation& aggregation) {
    // Each aggregation kind maps to one expression evaluated over a group's rows; the final else
    // branch covers every remaining alternative, which all take a value and a weight column.
    return std::visit(
        [](const auto& a) -> Expression {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, aggregation::Sum>) {
                return sum(col(a.column.column().view()));
            } else if constexpr (std::is_same_v<A, aggregation::Avg>) {
                return mean(col(a.column.column().view()));
            } else if constexpr (std::is_same_v<A, aggregation::Median>) {
                return median(col(a.column.column().view()));
            } else if constexpr (std::is_same_v<A, aggregation::Unique>) {
                // The group's value where it has exactly one, null otherwise.
                Expression v = col(a.column.column().view());
                Rule only_one{cond::Equals{n_unique(v), lit_int(1), false}, v, std::nullopt};
                return to_expression(RuleSet{{std::move(only_one)}, null(v)});
            } else {
                // The weighted kinds share the weight column and the row-wise product value *
                // weight.
                Expression weight = col(a.weight.column().view());
                Expression product = mul(col(a.value.column().view()), weight);
                if constexpr (std::is_same_v<A, aggregation::WeightedSum>) {
                    return sum(std::move(product));
                } else if constexpr (std::is_same_v<A, aggregation::WeightedAvg>) {
                    // The weighted mean, as the group-by computes it: sum(v * w) / sum(w)
                    // (the mean of v * w would divide by the row count instead).
                    return binary(BinaryOperator::Divide, sum(std::move(product)), sum(std::move(weight)));
                } else {
                    // The remaining weighted kind takes the median of the products.
                    return median(std::move(product));
                }
            }
        },
        aggregation);
}

// A level map: output column -> (temporary column, expression), ordered by
// the output column's bytes.
using LevelMap = std::map<ColumnName, std::pair<ColumnName, Expression>>;

// For one level, maps every output column to a temporary named from the level and a suffix (level
// 2 gives "LEVEL_2_NODE_ID_<suffix>") and to its expression, wrapped as a window over k1 ... kL
// for level L > 0. The shared suffix comes from the caller; the level number keeps the names of
// different levels apart.
LevelMap level_map(const Breakdown& breakdown, std::size_t level, const std::string& suffix) {
    std::vector<ColumnName> keys = key_columns(breakdown, level);
    LevelMap map;
    auto add = [&](const ColumnName& column, Expression expression) {
        ColumnName temporary("LEVEL_" + std::to_string(level) + "_" + column.str() + "_" + suffix);
        // insert_or_assign lets a later column of the same name replace an earlier one, which is
        // what makes the order below matter.
        map.insert_or_assign(column,
                             std::pair{temporary, build_column_level_expressions(level, keys, std::move(expression))});
    };
    NamedExpressions standard = level_columns(level, keys, separator_of(breakdown));
    // The map's entries are added in this order, so that an aggregation named
    // like a level column replaces it.
    for (std::string_view name : {BRK_NODE_ID, BRK_PARENT_NODE_ID, BRK_LEVEL_VALUE, BRK_LEVEL_NAME, BRK_NODE_NAME}) {
        // The lookup always succeeds because level_columns returns exactly these five names, so
        // `it` is dereferenced without a check.
        auto it = std::find_if(standard.begin(), standard.end(), [&](const auto& c) { return c.first.view() == name; });
        add(it->first, it->second);
    }
    for (const auto& aggregation : breakdown.value_nodes)
        add(aggregation_column(aggregation), aggregate_value(aggregation));
    return map;
}

// map.at throws for a column that is not in the map; callers only pass level column names, which
// level_map always inserts.
const ColumnName& temporary(const LevelMap& map, std::string_view column) { return map.at(ColumnName(column)).first; }

// Keeps, under each parent, the child nodes of the level ranked offset+1 ...
// offset+limit by the position of their first row.
void apply_limit(TableBuilder& table, const LevelMap& map, const level::Limit& limit) {
    // Without an offset and without a limit, the level's rows are left untouched.
    if (!limit.offset && !limit.limit) return;
    std::int64_t offset = limit.offset.value_or(0);
    // A missing limit becomes the largest 32-bit unsigned value, so only the offset has an effect.
    std::int64_t count = limit.limit.value_or(std::numeric_limits<std::uint32_t>::max());
    // offset + limit + 1, saturating instead of overflowing for huge offsets.
    std::int64_t upper = offset > std::numeric_limits<std::int64_t>::max() - count - 1
                             ? std::numeric_limits<std::int64_t>::max()
                             : offset + count + 1;
    // The helper columns get generated names and are dropped at the end, so they never reach the
    // level's output.
    std::string row_number = gen_rand_id("BRK_LIMIT_row_number");
    std::string min_row_number = gen_rand_id("BRK_LIMIT_min_row_number");
    std::string group_rank = gen_rand_id("BRK_LIMIT_group_rank");
    // The row number has no partition, so it records each row's position in the whole table.
    table.with_row_number_in_place(row_number, std::nullopt);
    // All rows of one node share the position of that node's first row.
    table.with_column_in_place(min_row_number,
                               over(min(col(row_number)), std::vector{col(temporary(map, BRK_NODE_ID).view())}));
    // A dense rank within each parent gives all rows of a node the same rank, with no gaps between
    // nodes. For example, nodes whose first rows are at positions 0, 3 and 4 get ranks 1, 2 and 3.
    table.with_column_in_place(group_rank, over(rank(col(min_row_number), RankMethod::Dense, false, std::nullopt),
                                                std::vector{col(temporary(map, BRK_PARENT_NODE_ID).view())}));
    // Keeps offset < rank < upper. For offset 2 and limit 3, upper is 6, so ranks 3, 4 and 5 stay.
    table.filter_in_place(
        cond::And{{cond::Greater{col(group_rank), lit_int(offset)}, cond::Less{col(group_rank), lit_int(upper)}}});
    table.drop_many_in_place({row_number, min_row_number, group_rank});
}

// Sort and filter act directly on the whole table, across all levels' rows. Limit also needs the
// level's node and parent temporaries from `map`.
void apply_level_operation(TableBuilder& table, const LevelMap& map, const LevelOperation& operation) {
    std::visit(
        [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, level::Sort>) table.sort_in_place(op.by);
            else if constexpr (std::is_same_v<Op, level::Filter>) table.filter_in_place(op.condition);
            else apply_limit(table, map, op);
        },
        operation);
}

// Tests only whether the condition's root node is the literal True; any other condition is applied
// as a filter, even one that always holds.
bool is_true(const Condition& c) { return std::holds_alternative<cond::True>(c.node().value); }

// The aggregations' output column names, kept by the builder for scalar_column_clash.
std::vector<ColumnName> aggregation_names(const Breakdown& breakdown) {
    std::vector<ColumnName> names;
    for (const auto& a : breakdown.value_nodes) names.push_back(aggregation_column(a));
    return names;
}

// The level tables are the fork's branches; the builder keeps the fork
// without them until the levels are combined.
BreakdownBuilder builder_from(ForkBuilder fork, std::vector<std::vector<ColumnName>> keys, const Breakdown& breakdown,
                              const NodeName& name) {
    // The branches come back in the order they were added, level 0 first, so keys[i] must hold the
    // keys of branch i and have one entry per branch.
    std::vector<TableBuilder> tables = fork.release_branches();
    std::vector<BreakdownLevelBuilder> levels;
    for (std::size_t i = 0; i < tables.size(); ++i) levels.push_back({std::move(tables[i]), std::move(keys[i])});
    return BreakdownBuilder(std::move(levels), std::move(fork), aggregation_names(breakdown), name);
}

// Each level a group-by of the input.
BreakdownBuilder levels_by_group_by(const Breakdown& breakdown, TableBuilder input, const NodeName& name) {
    // Every branch reads the same input through the fork, named after the breakdown.
    ForkBuilder fork = std::move(input).fork("brk_fork_" + name.str() + "_");
    std::vector<std::vector<ColumnName>> level_keys;
    const std::string separator = separator_of(breakdown);
    // Levels run from 0 up to the number of keys inclusive, so N keys give N+1 branches.
    for (std::size_t level = 0; level <= breakdown.attributes.size(); ++level) {
        std::vector<ColumnName> keys = key_columns(breakdown, level);
        ForkBranchBuilder branch = std::move(fork).add_branch();
        TableBuilder& table = branch.table_builder();
        GroupBy group;
        // Level L groups by the first L attributes; level 0 groups by nothing and yields the
        // single total row.
        group.attributes.assign(breakdown.attributes.begin(), breakdown.attributes.begin() + level);
        group.value_nodes = breakdown.value_nodes;
        // The breakdown's filter travels with the group-by, so it applies to the rows of every
        // level.
        group.filter = breakdown.filter;
        table.group_by_in_place(std::move(group));
        // Rows are sorted only by the level's own deepest key, since the outer keys are sorted on
        // their own levels.
        if (level >= 1) table.sort_in_place({SortBy{col(keys.back().view()), false, true}});
        // The level columns are added after grouping, so they are computed on the grouped rows,
        // whose key columns are still present.
        table.with_columns_in_place(level_columns(level, keys, separator));
        table.set_name(gen_node_name("brk_with_derived_" + name.str() + "_lvl" + std::to_string(level) + "_"));
        std::vector<std::pair<Expression, std::string>> selection;
        for (const auto& a : breakdown.value_nodes)
            selection.emplace_back(col(aggregation_column(a).view()), aggregation_column(a).str());
        for (std::string_view c : {BRK_LEVEL_VALUE, BRK_LEVEL_NAME, BRK_NODE_ID, BRK_PARENT_NODE_ID, BRK_NODE_NAME}) {
            selection.emplace_back(col(c), std::string(c));
        }
        // Keeps only the aggregations and then the five level columns. The key columns are
        // dropped, so every branch ends with the same columns in the same order for the union.
        table.select_as_in_place(std::move(selection));
        level_keys.push_back(std::move(keys));
        // add_branch and finish_branch consume the fork, so it is reassigned on each pass.
        fork = std::move(branch).finish_branch();
    }
    return builder_from(std::move(fork), std::move(level_keys), breakdown, name);
}

// Every level's columns computed on the input rows as window columns, so
// that level operations can remove rows across levels; then one table per
// level with one row per node.
BreakdownBuilder levels_by_windows(const Breakdown& breakdown, TableBuilder input, const NodeName& name) {
    TableBuilder table = std::move(input);
    // The filter runs before any window column, so filtered rows count on no level.
    if (!is_true(breakdown.filter)) table.filter_in_place(breakdown.filter);
    // One suffix serves the temporaries of every level; level_map adds the level number to keep
    // them distinct.
    const std::string suffix = gen_node_name("").str();
    const std::size_t deepest = breakdown.attributes.size();
    std::vector<LevelMap> maps;
    // All maps are built up front because both loops below use them.
    for (std::size_t level = 0; level <= deepest; ++level) maps.push_back(level_map(breakdown, level, suffix));

    // Deepest level first: an operation on level L removes rows before the
    // columns of the levels above are computed.
    for (std::size_t level = deepest + 1; level-- > 0;) {
        const LevelMap& map = maps[level];
        NamedExpressions columns;
        std::map<ColumnName, ColumnName> renames;
        // Each output column's temporary is collected both as a new column and as a rename for the
        // operations below.
        for (const auto& [column, entry] : map) {
            columns.emplace_back(entry.first, entry.second);
            renames.emplace(column, entry.first);
        }
        // Window columns keep every input row, so each row carries its own group's values for this
        // level.
        table.with_columns_in_place(std::move(columns));
        for (const auto& [range, operation] : breakdown.level_operations) {
            // An entry without a range applies to every level.
            if (range && !range->contains(level)) continue;
            // Operations name output columns such as NODE_ID; the rewrite points them at this
            // level's temporaries.
            apply_level_operation(table, map, rewrite_level_op(renames, operation));
        }
    }

    // Each branch of this fork reads the rows that survived every level's operations.
    ForkBuilder fork = std::move(table).fork();
    const std::string first_row = gen_node_name("").str();
    std::vector<std::vector<ColumnName>> level_keys;
    for (std::size_t level = 0; level <= deepest; ++level) {
        const LevelMap& map = maps[level];
        ForkBranchBuilder branch = std::move(fork).add_branch();
        TableBuilder& t = branch.table_builder();
        t.filter_in_place(cond::Equals{col(temporary(map, BRK_LEVEL_VALUE).view()),
                                       lit_int(static_cast<std::int64_t>(level)), false});
        // Numbers the rows within each node id and keeps the one numbered 0, so one row per node
        // remains.
        t.with_column_in_place(first_row,
                               over(expr::RowNumber{0}, std::vector{col(temporary(map, BRK_NODE_ID).view())}));
        t.filter_in_place(cond::Equals{col(first_row), lit_int(0), false});
        t.drop_in_place(first_row);
        std::vector<std::pair<Expression, std::string>> selection;
        // Renames the temporaries back to their output names. The order follows the map, sorted by
        // column name, not the order of the group-by path.
        for (const auto& [column, entry] : map) selection.emplace_back(col(entry.first.view()), column.str());
        t.select_as_in_place(std::move(selection));
        level_keys.push_back(key_columns(breakdown, level));
        fork = std::move(branch).finish_branch();
    }
    return builder_from(std::move(fork), std::move(level_keys), breakdown, name);
}

}  // namespace

// ---- level column expressions ---------------------------------------------------------------

Expression create_level_name(std::size_t level, const std::vector<ColumnName>& keys) {
    // Level 0 is "totals"; otherwise this is the name of the level's own key column as a literal,
    // not its value.
    return level == 0 ? lit("totals") : lit(keys[level - 1].str());
}

Expression create_node_id(std::size_t level, const std::vector<ColumnName>& keys, std::string_view separator) {
    // The root plus the text of the first `level` keys; level 0 gives just "root".
    return concat_expressions_with_sep(root_and_keys(keys, level), std::string(separator), true);
}

Expression create_parent(std::size_t level, const std::vector<ColumnName>& keys, std::string_view separator) {
    if (level == 0) {
        // The root has no parent, so its parent id is built from a single null string.
        return concat_expressions_with_sep({value(pv::Null{DataType::String})}, std::string(separator), false);
    }
    // Built from "root" and the keys of the level above, the same parts as the parent's own
    // NODE_ID.
    return concat_expressions_with_sep(root_and_keys(keys, level - 1), std::string(separator), false);
}

Expression create_node_name(std::size_t level, const std::vector<ColumnName>& keys) {
    if (level == 0) return lit("root");
    // The level's own key as text, with "NULL" standing for a null value.
    return concat_expressions_with_sep({key_text(keys[level - 1]), lit("")}, "", false);
}

Expression build_column_level_expressions(std::size_t level, const std::vector<ColumnName>& keys,
                                          Expression expression) {
    // Level 0 aggregates over all rows, so no partition is needed.
    if (level == 0) return expression;
    std::vector<Expression> partition;
    // Partitions by k1 ... kL, so each row gets the value of its own level-L group.
    for (std::size_t i = 0; i < level; ++i) partition.push_back(col(keys[i].view()));
    return over(std::move(expression), std::move(partition));
}

LevelOperation rewrite_level_op(const std::map<ColumnName, ColumnName>& renames, const LevelOperation& operation) {
    LevelOperation copy = operation;
    // Only references whose column is a key of `renames` change; the new reference is built from
    // the mapped column name alone.
    tree::rewrite_refs(copy, [&](ValueNodeRef& r) {
        auto it = renames.find(r.column());
        if (it != renames.end()) r = ValueNodeRef(NodeName::from(it->second));
    });
    return copy;
}

// ---- expansion ----------------------------------------------------------------------------------

BreakdownBuilder apply_breakdown_to(const Breakdown& breakdown, TableBuilder input, const NodeName& name) {
    // Level operations need to see the input rows, which only the window path keeps.
    if (breakdown.level_operations.empty()) return levels_by_group_by(breakdown, std::move(input), name);
    return levels_by_windows(breakdown, std::move(input), name);
}

BreakdownBuilder::BreakdownBuilder(std::vector<BreakdownLevelBuilder> levels, ForkBuilder fork,
                                   std::vector<ColumnName> aggregation_names, NodeName breakdown_name)
    : levels_(std::move(levels)),
      fork_(std::move(fork)),
      aggregation_names_(std::move(aggregation_names)),
      breakdown_name_(std::move(breakdown_name)) {}

// Compares `name` with the seven level and order columns and with every aggregation name. It
// returns an empty Status when nothing matches, and it does not check scalar columns added
// earlier.
Status BreakdownBuilder::scalar_column_clash(std::string_view name) const {
    auto refusal = [&](std::string_view whose) {
        return Error{"Scalar column '" + std::string(name) + "' would replace " + std::string(whose) +
                     " column of that name; choose another name"};
    };
    for (std::string_view own : {BRK_NODE_ID, BRK_PARENT_NODE_ID, BRK_NODE_NAME, BRK_LEVEL_NAME, BRK_LEVEL_VALUE,
                                 kNodeOrder, kNodeOrderPath}) {
        if (name == own) return refusal("the breakdown's own");
    }
    for (const auto& aggregation : aggregation_names_) {
        if (name == aggregation.view()) return refusal("an aggregation's");
    }
    return {};
}

TableBuilder BreakdownBuilder::to_table_ops() && {
    std::vector<TableBuilder> tables;
    // The level tables are moved out in level order and become the fork's branches again, so the
    // union takes them level 0 first.
    for (auto& level : levels_) tables.push_back(std::move(level.table));
    const std::size_t level_count = tables.size();
    fork_.restore_branches(std::move(tables));
    TableBuilder table = std::move(fork_).union_into();

    // Siblings are numbered under their parent on its level: ids are not
    // escaped, so nodes of two levels can share a parent id ("EU:West" on
    // level 1, ("EU", "West") on level 2) and must not be numbered as one group.
    table.with_column_in_place(kNodeOrder,
                               over(expr::RowNumber{1}, std::vector{col(BRK_PARENT_NODE_ID), col(BRK_LEVEL_VALUE)}));
    const std::string joined_parent = gen_rand_id("JOINED_PARENT_ID_");
    const std::string parent = gen_rand_id("TMP_PARENT_");
    const std::string joined_node = gen_rand_id("JOINED_NODE_ID_");
    const std::string joined_level = gen_rand_id("JOINED_LEVEL_");
    // `parent` holds the id to look up on the next pass; after each join it becomes the found
    // ancestor's own parent id.
    table.with_column_in_place(parent, col(BRK_PARENT_NODE_ID));
    std::vector<std::string> orders{std::string(kNodeOrder)};

    // Pass d writes, on every row, the NODE_ORDER of the ancestor d levels up.
    // The ancestor is matched by its id and by its level, so that ids that
    // coincide across levels cannot duplicate rows.
    const std::size_t passes = std::max<std::size_t>(level_count, 2) - 1;
    for (std::size_t d = 1; d <= passes; ++d) {
        std::string order = "NODE_ORDER_" + std::to_string(d);
        ForkBuilder fork = std::move(table).fork();
        // Branch 0 is the rows unchanged; branch 1 is the lookup table of node id, parent id,
        // order and level.
        fork = std::move(fork).add_branch().finish_branch();
        ForkBranchBuilder ancestors = std::move(fork).add_branch();
        ancestors.table_builder().select_as_in_place({{col(BRK_NODE_ID), joined_node},
                                                      {col(BRK_PARENT_NODE_ID), joined_parent},
                                                      {col(kNodeOrder), order},
                                                      {col(BRK_LEVEL_VALUE), joined_level}});
        fork = std::move(ancestors).finish_branch();
        Expression ancestor_level =
            binary(BinaryOperator::Subtract, col(BRK_LEVEL_VALUE), lit_int(static_cast<std::int64_t>(d)));
        // A left join keeps rows with no ancestor d levels up, such as level 0 rows; their
        // NODE_ORDER_d is null.
        fork = std::move(fork).join_branches(
            0, 1, JoinMode::Left, {{col(parent), col(joined_node)}, {std::move(ancestor_level), col(joined_level)}},
            std::nullopt);
        table = std::move(fork).union_into();
        // The next pass then looks one level further up.
        table.with_column_in_place(parent, col(joined_parent));
        table.drop_many_in_place({joined_node, joined_parent, joined_level});
        orders.push_back(std::move(order));
    }

    // The last order column belongs to the ancestor furthest up. For 3 levels, the path is
    // NODE_ORDER_2, NODE_ORDER_1, NODE_ORDER, so a level-2 row whose root, parent and own orders
    // are 1, 2 and 3 gets "1.2.3".
    std::string root_most = std::move(orders.back());
    orders.pop_back();
    std::vector<Expression> path{col(root_most)};
    for (auto it = orders.rbegin(); it != orders.rend(); ++it) path.push_back(col(*it));
    table.with_column_in_place(kNodeOrderPath, concat_expressions_with_sep(std::move(path), ".", true));

    // Keeps NODE_ORDER (orders[0]) and drops every ancestor order column and the parent helper.
    std::vector<std::string> dropped(orders.begin() + 1, orders.end());
    dropped.push_back(parent);
    dropped.push_back(root_most);
    table.drop_many_in_place(dropped);

    // Scalar columns come last and hold the same literal on every row.
    for (const auto& [column, literal] : scalar_columns_) table.with_column_in_place(column.view(), value(literal));
    table.set_name(breakdown_name_, TableBuilder::NameOrigin::Caller);
    return table;
}

std::vector<Node> expand_group(const Breakdown& breakdown, const NodeName& name) {
    // The source columns are the grouping keys plus every column read by an aggregation or by the
    // filter.
    std::vector<ValueNodeRef> refs = breakdown.attributes;
    for (const auto& a : breakdown.value_nodes) {
        for (auto& r : tree::collect_refs(a)) refs.push_back(std::move(r));
    }
    for (auto& r : tree::collect_refs(breakdown.filter)) refs.push_back(std::move(r));
    Builder builder;
    builder.with_source_columns(refs);
    TableBuilder input = std::move(builder).to_table();
    input.set_name(gen_node_name("brk_input_" + name.str() + "_"));
    // The level tables are combined and then turned into graph nodes.
    return apply_breakdown_to(breakdown, std::move(input), name).to_table_ops().emit_nodes();
}

// ---- the generic node kind ---------------------------------------------------------------------

std::string BreakdownSpec::debug_string() const { return "Breakdown(" + tree::to_json(breakdown_) + ")"; }

void BreakdownSpec::visit_refs(const std::function<void(const ValueNodeRef&)>& visit) const {
    tree::visit_refs(breakdown_, visit);
}

void BreakdownSpec::visit_refs_mut(const std::function<void(ValueNodeRef&)>& visit) {
    tree::rewrite_refs(breakdown_, visit);
}

Status BreakdownSpec::write_members(json::Writer& w) const {
    return tree::write_json(w, tree::MembersOf<Breakdown>{breakdown_});
}

void register_breakdown_kind() {
    GenericRegistry::instance().add(
        std::string(kBreakdownKind), [](std::string_view json) -> Result<std::unique_ptr<GenericNodeSpec>> {
            // A read failure becomes an Error carrying the reader's message instead of a node
            // spec.
            auto breakdown = tree::read_breakdown(json);
            if (!breakdown.ok()) return Error{breakdown.error()};
            return std::unique_ptr<GenericNodeSpec>(std::make_unique<BreakdownSpec>(std::move(breakdown.value())));
        });
}

}  // namespace quelt
