#include "core/table_builder.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/expression_helpers.hpp"
#include "core/graph_json.hpp"
#include "core/naming.hpp"
#include "core/tree_refs.hpp"

namespace quelt {

namespace {

Expression column_ref(const ColumnName& column) { return node_ref(ValueNodeRef(NodeName(), column)); }

NamedExpressions select_all(const std::vector<ValueNodeRef>& columns) {
    NamedExpressions out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.emplace_back(c.column(), column_ref(c.column()));
    return out;
}

// The key that identifies what a source node reads.
struct SourceKey {
    ColumnName column;
    DataViewName view;
    friend bool operator==(const SourceKey&, const SourceKey&) = default;
};
struct SourceKeyHash {
    std::size_t operator()(const SourceKey& k) const noexcept {
        return std::hash<ColumnName>{}(k.column) * 31 + std::hash<DataViewName>{}(k.view);
    }
};

std::optional<SourceKey> source_key(const Node& node) {
    return std::visit(
        [&](const auto& spec) -> std::optional<SourceKey> {
            using T = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<T, SqlValueNode> || std::is_same_v<T, GraphQlArrayParam> ||
                          std::is_same_v<T, HttpValueNode>) {
                return SourceKey{spec.column_name_for(node.name), spec.data_view_name};
            } else {
                return std::nullopt;
            }
        },
        node.spec);
}

// What building does besides closing the open table: nodes whose name
// repeats an earlier one are dropped, and source nodes reading the same
// column of the same data view as an earlier one are merged into it (dropped,
// and every reference to them rewritten).
struct Emission {
    std::vector<bool> repeated;  // per node, then the open table
    std::map<NodeName, NodeName> replacement;

    bool changes_nodes() const {
        return !replacement.empty() || std::find(repeated.begin(), repeated.end(), true) != repeated.end();
    }
};

Emission plan_emission(const std::vector<Node>& nodes, const NodeName& open_table) {
    Emission plan;
    plan.repeated.reserve(nodes.size() + 1);
    std::unordered_set<NodeName> names;
    std::unordered_map<SourceKey, NodeName, SourceKeyHash> first_reader;
    for (const auto& node : nodes) {
        bool first = names.insert(node.name).second;
        plan.repeated.push_back(!first);
        if (!first) continue;
        if (auto key = source_key(node)) {
            auto [it, inserted] = first_reader.try_emplace(std::move(*key), node.name);
            if (!inserted) plan.replacement.emplace(node.name, it->second);
        }
    }
    plan.repeated.push_back(!names.insert(open_table).second);
    return plan;
}

}  // namespace

TableBuilder::TableBuilder() : name_(gen_node_name("default_uninit_table")) {}

void TableBuilder::append_nodes(std::vector<Node> nodes) {
    nodes_.insert(nodes_.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
}

void TableBuilder::close_into(Node reader, Table next, NodeName next_name) {
    nodes_.push_back(std::move(reader));
    nodes_.push_back(Node{std::move(name_), table_.take(), std::nullopt});
    table_ = std::move(next);
    name_ = std::move(next_name);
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

TableBuilder& TableBuilder::select_in_place(const std::vector<std::string>& columns) {
    NamedExpressions selection;
    selection.reserve(columns.size());
    for (const auto& c : columns) selection.emplace_back(ColumnName(c), col(c));
    table_.append(op::Select{std::move(selection)});
    return *this;
}

TableBuilder& TableBuilder::select_as_in_place(std::vector<std::pair<Expression, std::string>> selections) {
    NamedExpressions selection;
    selection.reserve(selections.size());
    for (auto& [expression, name] : selections) selection.emplace_back(ColumnName(name), std::move(expression));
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

TableBuilder& TableBuilder::drop_many_in_place(const std::vector<std::string>& columns) {
    std::unordered_set<std::string_view> dropped(columns.begin(), columns.end());
    std::vector<ValueNodeRef> kept;
    for (auto& c : list_current_columns()) {
        if (!dropped.contains(c.column().view())) kept.push_back(std::move(c));
    }
    table_.append(op::Select{select_all(kept)});
    return *this;
}

TableBuilder& TableBuilder::join_in_place(TableBuilder right, JoinMode mode,
                                          std::vector<std::pair<Expression, Expression>> join_on,
                                          std::optional<std::string> suffix) {
    TableBuilder left = std::move(*this);
    std::string right_suffix = suffix.value_or(std::string(kDefaultJoinSuffix));
    NodeName join_name = gen_node_name("join_" + left.name_.str() + "_" + right.name_.str());

    std::vector<ValueNodeRef> left_columns = left.list_current_columns();
    std::vector<ValueNodeRef> outputs;
    std::unordered_set<std::string_view> left_names;
    for (const auto& c : left_columns) {
        left_names.insert(c.column().view());
        outputs.emplace_back(join_name, c.column());
    }
    if (mode != JoinMode::Semi && mode != JoinMode::Anti) {
        for (const auto& c : right.list_current_columns()) {
            ColumnName column = left_names.contains(c.column().view())
                                    ? ColumnName(c.column().str() + right_suffix)
                                    : c.column();
            outputs.emplace_back(join_name, std::move(column));
        }
    }

    Join join{left.name_, right.name_, mode, std::move(join_on), right_suffix, std::nullopt, std::nullopt};
    std::vector<Node> nodes = std::move(left).build();
    std::vector<Node> right_nodes = std::move(right).build();
    nodes.insert(nodes.end(), std::make_move_iterator(right_nodes.begin()), std::make_move_iterator(right_nodes.end()));
    nodes.push_back(Node{join_name, std::move(join), std::nullopt});

    NodeName table_name = gen_node_name(join_name.str() + "_table");
    *this = TableBuilder(std::move(nodes), Table{std::move(outputs), {}}, std::move(table_name));
    return *this;
}

TableBuilder& TableBuilder::with_columns_from_in_place(TableBuilder other,
                                                       std::vector<std::pair<std::string, Expression>> columns,
                                                       JoinMode mode,
                                                       std::vector<std::pair<Expression, Expression>> join_on) {
    std::vector<ColumnName> kept_order;
    std::unordered_set<std::string> kept;
    for (const auto& c : list_current_columns()) {
        kept_order.push_back(c.column());
        kept.insert(c.column().str());
    }
    join_in_place(std::move(other), mode, std::move(join_on), std::string(kDefaultJoinSuffix));
    const NodeName table = name_;

    NamedExpressions imported;
    std::unordered_set<std::string> new_names;
    for (auto& [name, expression] : columns) {
        tree::rewrite_refs(expression, [&](ValueNodeRef& r) {
            if (r.node() == left_table_sentinel()) {
                r = ValueNodeRef(table, r.column());
            } else if (r.node() == right_table_sentinel()) {
                bool renamed = kept.contains(r.column().str());
                r = ValueNodeRef(table, renamed ? ColumnName(r.column().str() + std::string(kDefaultJoinSuffix))
                                                : r.column());
            }
        });
        new_names.insert(name);
        imported.emplace_back(ColumnName(name), std::move(expression));
    }

    NamedExpressions selection;
    for (const auto& c : kept_order) {
        if (!new_names.contains(c.str())) selection.emplace_back(c, column_ref(c));
    }
    for (const auto& [name, _] : imported) selection.emplace_back(name, column_ref(name));
    table_.append(op::WithColumns{std::move(imported)});
    table_.append(op::Select{std::move(selection)});
    return *this;
}

TableBuilder TableBuilder::union_of(std::vector<TableBuilder> builders) {
    if (builders.size() == 1) return std::move(builders.front());
    std::vector<Node> nodes;
    std::vector<NodeName> inputs;
    std::vector<ValueNodeRef> columns;
    std::unordered_set<ValueNodeRef> seen;
    for (auto& b : builders) {
        for (auto& c : b.list_current_columns()) {
            if (seen.insert(c).second) columns.push_back(std::move(c));
        }
        nodes.insert(nodes.end(), std::make_move_iterator(b.nodes_.begin()), std::make_move_iterator(b.nodes_.end()));
        nodes.push_back(Node{b.name_, b.table_.take(), std::nullopt});
        inputs.push_back(b.name_);
    }
    NodeName union_name = gen_node_name("union_");
    nodes.push_back(Node{union_name, Union{std::move(inputs), std::nullopt}, std::nullopt});
    std::vector<ValueNodeRef> value_nodes;
    value_nodes.reserve(columns.size());
    for (const auto& c : columns) value_nodes.emplace_back(union_name, c.column());
    return TableBuilder(std::move(nodes), Table{std::move(value_nodes), {}}, gen_node_name("table_"));
}

TableBuilder& TableBuilder::group_by_in_place(GroupBy group_by) {
    const NodeName table_name = name_;
    tree::rewrite_refs(group_by, [&](ValueNodeRef& r) { r.set_node(table_name); });
    NodeName group_name = gen_node_name("group_by");

    std::vector<ValueNodeRef> outputs;
    for (const auto& a : group_by.attributes) outputs.emplace_back(group_name, a.column());
    for (const auto& aggregation : group_by.value_nodes) outputs.emplace_back(group_name, aggregation_column(aggregation));
    Node group{group_name, std::move(group_by), std::nullopt};
    close_into(std::move(group), Table{std::move(outputs), {}}, gen_node_name("table_"));
    return *this;
}

TableBuilder TableBuilder::detach(NodeName name) && {
    return TableBuilder({}, Table{list_current_columns(), {}}, std::move(name));
}

std::vector<Node> TableBuilder::build() && {
    Emission plan = plan_emission(nodes_, name_);
    nodes_.push_back(Node{name_, table_.take(), std::nullopt});
    std::vector<Node> result;
    result.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node& node = nodes_[i];
        if (plan.repeated[i] || plan.replacement.contains(node.name)) continue;
        if (!plan.replacement.empty()) {
            tree::rewrite_refs(node.spec, [&](ValueNodeRef& r) {
                auto it = plan.replacement.find(r.node());
                if (it != plan.replacement.end()) r.set_node(it->second);
            });
        }
        result.push_back(std::move(node));
    }
    return result;
}

std::optional<std::string> write_built_graph(json::Writer& w, const TableBuilder& builder) {
    if (plan_emission(builder.nodes(), builder.name()).changes_nodes()) {
        return write_graph(w, TableBuilder(builder).build());
    }
    w.begin_array();
    for (const auto& node : builder.nodes()) {
        if (auto error = write_node(w, node.name, node.spec, node.metadata)) return error;
    }
    if (auto error = write_node(w, builder.name(), builder.table(), std::nullopt)) return error;
    w.end_array();
    return std::nullopt;
}

Builder& Builder::with_source_columns(const std::vector<ValueNodeRef>& refs) {
    for (const auto& r : refs) {
        col_mappings.emplace_back(r.column(), r.column());
        value_node_refs.push_back(r);
    }
    return *this;
}

TableBuilder Builder::to_table() && {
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
