/*
 * Builds the node list of a table pipeline, one operation at a time. A TableBuilder keeps an open
 * table (`table_`, its columns and queued operations), the name that table will take as a node
 * (`name_`), whether that name was generated or given by a caller (`origin_`), and the nodes
 * already closed (`nodes_`). The `*_in_place` methods append operations to the open table, while
 * join, union and group-by close the open table into a node and open a new table over the new
 * node's output columns. `emit` and `emit_in_place` push the open table as the last node, and
 * `write_built_graph` writes the same graph without consuming the builder. `Builder` gathers
 * source columns and column mappings and turns them into a TableBuilder whose open table selects
 * them.
 */
#include "core/table_builder.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/expression_helpers.hpp"
#include "core/graph_json.hpp"
#include "core/naming.hpp"
#include "core/source_columns.hpp"
#include "core/tree_refs.hpp"
#include "core/tree_same.hpp"

namespace quelt {

namespace {

// Refers to a column by a default-constructed node name, the form that select_all, rename and the
// final selections use for the open table's own columns.
Expression column_ref(const ColumnName& column) { return node_ref(ValueNodeRef(NodeName(), column)); }

// Keeps each listed column under its own name, in the order given; any column not listed is left
// out of the selection.
NamedExpressions select_all(const std::vector<ValueNodeRef>& columns) {
    NamedExpressions out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.emplace_back(c.column(), column_ref(c.column()));
    return out;
}

// The name a right column takes in a join.
ColumnName right_output_name(const ColumnName& column, const std::unordered_set<std::string_view>& left_names,
                             std::string_view suffix) {
    // Example with suffix "_r": when the left side has "id", a right "id" becomes "id_r", while a
    // right "name" that the left lacks stays "name".
    return left_names.contains(column.view()) ? ColumnName(column.str() + std::string(suffix)) : column;
}

}  // namespace

// Starts with an empty open table under a generated name and no nodes.
TableBuilder::TableBuilder() : name_(gen_node_name("default_uninit_table")) {}

// Pushes the reader node, then the open table under its current name with its operations moved
// out, and opens `next` as the new table. The new name counts as generated, so branch()
// regenerates it.
void TableBuilder::close_into(Node reader, Table next, NodeName next_name) {
    nodes_.push_back(std::move(reader));
    nodes_.push_back(Node{std::move(name_), table_.take(), std::nullopt});
    table_ = std::move(next);
    name_ = std::move(next_name);
    origin_ = NameOrigin::Generated;
}

TableBuilder& TableBuilder::filter_in_place(Condition condition) {
    table_.append(op::Filter{std::move(condition)});
    return *this;
}

TableBuilder& TableBuilder::sort_in_place(std::vector<SortBy> by) {
    table_.append(op::Sort{std::move(by)});
    return *this;
}

TableBuilder& TableBuilder::limit_in_place(std::optional<std::int64_t> offset, std::optional<std::uint32_t> limit) {
    table_.append(op::Limit{offset, limit});
    return *this;
}

// Output order follows `columns`, not the table's, and any column left unnamed disappears.
TableBuilder& TableBuilder::select_in_place(const std::vector<std::string>& columns) {
    NamedExpressions selection;
    selection.reserve(columns.size());
    for (const auto& c : columns) selection.emplace_back(ColumnName(c), col(c));
    table_.append(op::Select{std::move(selection)});
    return *this;
}

// Each pair is an expression and the output name it is selected under; the order of the pairs is
// the output order.
TableBuilder& TableBuilder::select_as_in_place(std::vector<std::pair<Expression, std::string>> selections) {
    NamedExpressions selection;
    selection.reserve(selections.size());
    for (auto& entry : selections) selection.emplace_back(ColumnName(entry.second), std::move(entry.first));
    table_.append(op::Select{std::move(selection)});
    return *this;
}

TableBuilder& TableBuilder::with_column_in_place(std::string_view name, Expression expression) {
    table_.append(op::WithColumns{{{ColumnName(name), std::move(expression)}}});
    return *this;
}

TableBuilder& TableBuilder::with_columns_in_place(NamedExpressions columns) {
    table_.append(op::WithColumns{std::move(columns)});
    return *this;
}

TableBuilder& TableBuilder::with_row_number_in_place(std::string_view name, std::optional<std::uint32_t> offset) {
    table_.append(op::WithRowNumber{ColumnName(name), offset});
    return *this;
}

// insert_or_assign lets a later rename of the same column win: with ("a","b") then ("a","c"), "a"
// comes out as "c". Columns with no rename keep their name and position, and renames of absent
// columns have no effect.
TableBuilder& TableBuilder::rename_in_place(const std::vector<std::pair<std::string, std::string>>& renames) {
    std::unordered_map<std::string_view, std::string_view> map;
    for (const auto& [from, to] : renames) map.insert_or_assign(from, to);
    NamedExpressions selection;
    for (const auto& c : list_current_columns()) {
        auto it = map.find(c.column().view());
        ColumnName output = it == map.end() ? c.column() : ColumnName(it->second);
        selection.emplace_back(std::move(output), column_ref(c.column()));
    }
    table_.append(op::Select{std::move(selection)});
    return *this;
}

TableBuilder& TableBuilder::drop_in_place(const std::string& column) { return drop_many_in_place({column}); }

// Names that match no current column are ignored; the remaining columns keep their order.
TableBuilder& TableBuilder::drop_many_in_place(const std::vector<std::string>& columns) {
    std::unordered_set<std::string_view> dropped(columns.begin(), columns.end());
    std::vector<ValueNodeRef> kept;
    for (auto& c : list_current_columns()) {
        if (!dropped.contains(c.column().view())) kept.push_back(std::move(c));
    }
    table_.append(op::Select{select_all(kept)});
    return *this;
}

// Gives the output columns of a join: the left columns under their own names, then, except for
// Semi and Anti joins, which stop after the left columns, the right columns, suffixed where they
// meet a left name. A clash is a suffixed name that occurs more than once. Example with suffix
// "_r", left {id, id_r} and right {id}: the right id becomes id_r, which now occurs twice, so the
// clash is {id_r, id}. Only the first clash is kept.
JoinedColumns joined_columns(const std::vector<ValueNodeRef>& left, const std::vector<ValueNodeRef>& right,
                             JoinMode mode, std::string_view suffix) {
    JoinedColumns out;
    out.columns.reserve(left.size() + right.size());
    std::unordered_set<std::string_view> left_names;
    for (const auto& c : left) {
        left_names.insert(c.column().view());
        out.columns.push_back(c.column());
    }
    if (mode == JoinMode::Semi || mode == JoinMode::Anti) return out;
    std::vector<bool> suffixed;
    suffixed.reserve(right.size());
    for (const auto& c : right) {
        out.columns.push_back(right_output_name(c.column(), left_names, suffix));
        // True only when right_output_name actually changed the name.
        suffixed.push_back(!(out.columns.back() == c.column()));
    }
    std::unordered_map<std::string_view, std::size_t> uses;
    for (const auto& c : out.columns) ++uses[c.view()];
    for (std::size_t i = 0; i < right.size(); ++i) {
        const ColumnName& name = out.columns[left.size() + i];
        if (suffixed[i] && uses[name.view()] > 1) {
            out.clash = JoinedColumns::Clash{name, right[i].column()};
            break;
        }
    }
    return out;
}

Status TableBuilder::join_clash(const TableBuilder& right, JoinMode mode,
                                const std::optional<std::string>& suffix) const {
    // Uses the same suffix that join_in_place would use, so this check agrees with the join it
    // precedes.
    std::string_view used = suffix ? std::string_view(*suffix) : kDefaultJoinSuffix;
    auto clash = joined_columns(list_current_columns(), right.list_current_columns(), mode, used).clash;
    if (!clash) return {};
    return Error{"Joining would give two columns named '" + clash->column.str() + "': the right column '" +
                 clash->right_column.str() + "' takes the suffix '" + std::string(used) +
                 "' and meets another column of that name; choose another suffix"};
}

// Checked against the default suffix because with_columns_from_in_place always joins with
// kDefaultJoinSuffix.
Status TableBuilder::import_clash(const TableBuilder& other, JoinMode mode) const {
    auto clash = joined_columns(list_current_columns(), other.list_current_columns(), mode, kDefaultJoinSuffix).clash;
    if (!clash) return {};
    return Error{"Importing columns would give two columns named '" + clash->column.str() + "': the right column '" +
                 clash->right_column.str() + "' takes the join suffix '" + std::string(kDefaultJoinSuffix) +
                 "' and meets another column of that name; rename one of them first"};
}

// The join node's name is built from both sides' names, and the name of the table opened over the
// join is built from the join's name.
std::pair<NodeName, NodeName> TableBuilder::join_names(const TableBuilder& right) const {
    NodeName join_name = gen_node_name({"join_", name_.view(), "_", right.name_.view()});
    NodeName table_name = gen_node_name({join_name.view(), "_table"});
    return {std::move(join_name), std::move(table_name)};
}

TableBuilder& TableBuilder::join_in_place(TableBuilder right, JoinMode mode,
                                          std::vector<std::pair<Expression, Expression>> join_on,
                                          std::optional<std::string> suffix) {
    // Falls back to kDefaultJoinSuffix when no suffix is given, as join_clash does.
    std::string right_suffix = std::move(suffix).value_or(std::string(kDefaultJoinSuffix));
    auto names = join_names(right);
    return join_named(std::move(right), mode, std::move(join_on), std::move(right_suffix), std::move(names));
}

// The outputs are computed while both open tables are still present, because emitting them moves
// their tables out. Each output column refers to the join node.
TableBuilder& TableBuilder::join_named(TableBuilder right, JoinMode mode,
                                       std::vector<std::pair<Expression, Expression>> join_on, std::string suffix,
                                       std::pair<NodeName, NodeName> names) {
    const NodeName& join_name = names.first;
    NodeName& table_name = names.second;
    std::vector<ValueNodeRef> outputs;
    for (auto& c : joined_columns(list_current_columns(), right.list_current_columns(), mode, suffix).columns) {
        outputs.emplace_back(join_name, std::move(c));
    }
    Join join{name_, right.name_, mode, std::move(join_on), std::move(suffix), std::nullopt, std::nullopt};
    // The right side is this call's own; the left side (this builder) is
    // emitted last, as its emission refuses before it changes anything.
    right.emit_in_place();
    emit_in_place();
    // The right side's nodes follow the left side's, and the join node comes after both tables it
    // reads.
    nodes_.append(std::move(right.nodes_));
    nodes_.push_back(Node{join_name, std::move(join), std::nullopt});
    // The new open table reads the join's outputs and has no operations yet.
    table_ = Table{std::move(outputs), {}};
    // The join's table is named by the join, whoever named the left side.
    name_ = std::move(table_name);
    origin_ = NameOrigin::Generated;
    return *this;
}

// Joins `other` in, then keeps this table's columns plus the imported ones: expressions name the
// two sides through the left and right sentinels and are repointed at the table opened over the
// join. The final Select leaves out the join's other right-side columns.
TableBuilder& TableBuilder::with_columns_from_in_place(TableBuilder other,
                                                       std::vector<std::pair<std::string, Expression>> columns,
                                                       JoinMode mode,
                                                       std::vector<std::pair<Expression, Expression>> join_on) {
    std::vector<ColumnName> kept_order;
    for (const auto& c : list_current_columns()) kept_order.push_back(c.column());
    std::unordered_set<std::string_view> kept;
    for (const auto& c : kept_order) kept.insert(c.view());
    auto names = join_names(other);
    // Copied because `names` is moved into join_named below.
    const NodeName table = names.second;

    // Rewritten before the join, so that an expression too large to rewrite
    // leaves the builder as it was.
    // A name given twice is one column, computed by its last expression and
    // placed where that one stands (as with repeated with_column).
    std::unordered_map<std::string_view, std::size_t> last_of_name;
    // Example: [("x",e1),("y",e2),("x",e3)] gives x→2 and y→1, so e1 is skipped, and y (e2) then x
    // (e3) are imported in that order.
    for (std::size_t i = 0; i < columns.size(); ++i) last_of_name[columns[i].first] = i;
    NamedExpressions imported;
    std::unordered_set<std::string> new_names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto& column = columns[i];
        if (last_of_name.at(column.first) != i) continue;
        const std::string& name = column.first;
        Expression& expression = column.second;
        // Left columns keep their names through the join; right columns are renamed exactly as
        // joined_columns renames them, so each rewritten reference names a real join output.
        tree::rewrite_refs(expression, [&](ValueNodeRef& r) {
            if (r.node() == left_table_sentinel()) {
                r = ValueNodeRef(table, r.column());
            } else if (r.node() == right_table_sentinel()) {
                r = ValueNodeRef(table, right_output_name(r.column(), kept, kDefaultJoinSuffix));
            }
        });
        new_names.insert(name);
        imported.emplace_back(ColumnName(name), std::move(expression));
    }
    // From here the open table reads the join's outputs under the name `table`, which the
    // rewritten expressions refer to.
    join_named(std::move(other), mode, std::move(join_on), std::string(kDefaultJoinSuffix), std::move(names));

    NamedExpressions selection;
    for (const auto& c : kept_order) {
        // A kept column that an imported one overwrites is left out here, so it appears only once,
        // at the imported position.
        if (!new_names.contains(c.str())) selection.emplace_back(c, column_ref(c));
    }
    for (const auto& [name, _] : imported) selection.emplace_back(name, column_ref(name));
    // WithColumns computes the imported columns over the join outputs, and the Select then trims
    // the table to the kept left columns followed by the imported ones.
    table_.append(op::WithColumns{std::move(imported)});
    table_.append(op::Select{std::move(selection)});
    return *this;
}

TableBuilder TableBuilder::union_of(std::vector<TableBuilder> builders) {
    // A single builder is returned as it is, without a union node.
    if (builders.size() == 1) return std::move(builders.front());
    NodeList nodes;
    std::vector<NodeName> inputs;
    std::vector<ValueNodeRef> columns;
    std::unordered_set<ValueNodeRef> seen;
    for (auto& b : builders) {
        for (auto& c : b.list_current_columns()) {
            // Duplicates are dropped by whole reference (node and column), keeping the first
            // occurrence's position.
            if (seen.insert(c).second) columns.push_back(std::move(c));
        }
        nodes.append(std::move(b.nodes_));
        // Each builder's open table becomes a node after its own nodes, and the union lists these
        // tables by name as its inputs.
        nodes.push_back(Node{b.name_, b.table_.take(), std::nullopt});
        inputs.push_back(b.name_);
    }
    NodeName union_name = gen_node_name("union_");
    nodes.push_back(Node{union_name, Union{std::move(inputs), std::nullopt}, std::nullopt});
    std::vector<ValueNodeRef> value_nodes;
    value_nodes.reserve(columns.size());
    // The union's output columns are the collected column names, now read from the union node.
    for (const auto& c : columns) value_nodes.emplace_back(union_name, c.column());
    return with_nodes(std::move(nodes), Table{std::move(value_nodes), {}}, gen_node_name("table_"));
}

TableBuilder& TableBuilder::group_by_in_place(GroupBy group_by) {
    const NodeName table_name = name_;
    // Every reference in the grouping is pointed at the open table, whatever node it named, since
    // that table is the group node's input once closed.
    tree::rewrite_refs(group_by, [&](ValueNodeRef& r) { r.set_node(table_name); });
    NodeName group_name = gen_node_name("group_by");

    std::vector<ValueNodeRef> outputs;
    // The outputs are the grouping attributes first, then one column per aggregation, all read
    // from the group node.
    for (const auto& a : group_by.attributes) outputs.emplace_back(group_name, a.column());
    for (const auto& aggregation : group_by.value_nodes)
        outputs.emplace_back(group_name, aggregation_column(aggregation));
    Node group{group_name, std::move(group_by), std::nullopt};
    close_into(std::move(group), Table{std::move(outputs), {}}, gen_node_name("table_"));
    return *this;
}

TableBuilder TableBuilder::detach(NodeName name) && {
    // The new builder carries no nodes; its open table only reads the current columns under the
    // caller's name, so branch() keeps that name.
    TableBuilder detached = with_nodes(NodeList(), Table{list_current_columns(), {}}, std::move(name));
    detached.origin_ = NameOrigin::Caller;
    return detached;
}

TableBuilder TableBuilder::branch() const {
    TableBuilder copy(*this);
    // A generated name is regenerated so the two copies do not emit two nodes under one name; a
    // caller's name is kept as given.
    if (origin_ == NameOrigin::Generated) copy.name_ = regenerated_name(name_);
    return copy;
}

void TableBuilder::emit_in_place() {
    // Everything that can refuse comes before the first change.
    nodes_.make_own();
    if (nodes_.rewrites()) {
        nodes_.check_rewrite_size();
        tree::check_walk_size(table_.get());
    }
    // The open table becomes the last node, its operations moved out of the builder.
    nodes_.push_back(Node{name_, table_.take(), std::nullopt});
    nodes_.emit();
}

Result<std::vector<Node>> TableBuilder::emit(bool refuse_clash) && {
    if (refuse_clash) {
        // A name clash is returned before anything changes; with `refuse_clash` false, no clash
        // check is made.
        if (Status clash = nodes_.clash(name_, table_.get()); !clash) return clash.failure();
    }
    emit_in_place();
    return std::move(nodes_).to_vector();
}

Result<void, GraphError> write_built_graph(json::Writer& w, const TableBuilder& builder) {
    NodeList scratch;
    // Works from the settled node list so the builder itself stays unchanged.
    const NodeList& nodes = builder.node_list().settled(scratch);
    if (Status clash = nodes.clash(builder.name(), builder.table()); !clash) {
        // Clashes are reported as Build errors and write failures as Writer errors, so callers can
        // tell the two apart.
        return GraphError{GraphError::Kind::Build, clash.error()};
    }
    Status written = [&]() -> Status {
        // Merging source nodes rewrites references: that is written from an
        // emitted copy.  Otherwise the nodes are written as they are, less
        // those that building drops.
        if (nodes.rewrites()) return write_graph(w, TableBuilder(builder).emit_nodes());
        Status status;
        w.begin_array();
        // Nodes that building drops are skipped, and after the first failed write no more nodes
        // are written.
        nodes.for_each([&](const Node& node, bool dropped) {
            if (!dropped && status) status = write_node(w, node.name, node.spec, node.metadata);
        });
        if (!status) return status;
        // The open table is written last under the builder's name, unless the list already holds a
        // node of that name.
        if (!nodes.contains(builder.name())) {
            if (Status open = write_node(w, builder.name(), builder.table(), std::nullopt); !open) return open;
        }
        w.end_array();
        return {};
    }();
    if (!written) return GraphError{GraphError::Kind::Writer, written.error()};
    return {};
}

Builder& Builder::with_source_columns(const std::vector<ValueNodeRef>& refs) {
    for (const auto& r : refs) {
        // Each reference's column is selected under its own name and the reference becomes one of
        // the table's value nodes.
        col_mappings.emplace_back(r.column(), r.column());
        value_node_refs.push_back(r);
    }
    return *this;
}

TableBuilder table_from_source_columns(std::vector<SourceColumn> columns) {
    Builder builder;
    for (auto& column : columns) {
        std::visit(
            [&](auto& c) {
                NodeName name(c.name);
                ColumnName column_name;
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, SqlColumn>) {
                    // A SQL record takes the caller's name as its column name, so node, record and
                    // output column all share it; an HTTP record keeps its own column name.
                    c.record.set_column_name(ColumnName(c.name));
                    column_name = ColumnName(c.name);
                } else {
                    column_name = c.record.column_name;
                }
                builder.col_mappings.emplace_back(column_name, column_name);
                // The source reference pairs the node named as given with its output column;
                // into_node makes the node from the record.
                builder.source_nodes.emplace_back(ValueNodeRef(name, column_name),
                                                  into_node(std::move(c.record), name));
            },
            column);
    }
    return std::move(builder).to_table();
}

TableBuilder Builder::to_table() && {
    // The value nodes are the explicit references first, then one per source node, in insertion
    // order. Example: one reference to (n, a) and one SQL column "b" give value nodes [(n, a), (b,
    // b)] and a Select of a→a and b→b.
    std::vector<ValueNodeRef> value_nodes = std::move(value_node_refs);
    std::vector<Node> nodes;
    for (auto& [ref, node] : source_nodes) {
        value_nodes.push_back(std::move(ref));
        nodes.push_back(std::move(node));
    }
    NamedExpressions selection;
    for (const auto& [target, source] : col_mappings) selection.emplace_back(target, column_ref(source));
    Table table{std::move(value_nodes), {op::Select{std::move(selection)}}};
    return TableBuilder(std::move(nodes), std::move(table), gen_node_name("tbl_from_source_nodes_"));
}

}  // namespace quelt
