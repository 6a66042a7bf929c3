// The builder of one calculation graph: the nodes emitted so far and one
// open table that chained operations extend.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/current_columns.hpp"
#include "core/node.hpp"
#include "core/node_list.hpp"
#include "core/table_ops.hpp"

namespace quelt {

// The suffix of clashing right-hand column names when a join names none.
inline constexpr std::string_view kDefaultJoinSuffix = "_right";

// The output columns of a join: the left columns, then (unless the mode is
// Semi or Anti) the right ones, each taking `suffix` when a left column has
// its name.  A suffixed name is not renamed again: when it meets another
// output column, `clash` holds the first such name (in output order) and
// the right column that took the suffix, and the join would lose a column.
struct JoinedColumns {
    struct Clash {
        ColumnName column;
        ColumnName right_column;
    };
    std::vector<ColumnName> columns;
    std::optional<Clash> clash;
};
JoinedColumns joined_columns(const std::vector<ValueNodeRef>& left, const std::vector<ValueNodeRef>& right,
                             JoinMode mode, std::string_view suffix);

class TableBuilder : public TableOps<TableBuilder> {
public:
    // No nodes, an empty table and a generated name.
    TableBuilder();
    TableBuilder(std::vector<Node> nodes, Table table, NodeName name)
        : TableBuilder(Adopt{}, NodeList(std::move(nodes)), std::move(table), std::move(name)) {}
    static TableBuilder with_nodes(NodeList nodes, Table table, NodeName name) {
        return TableBuilder(Adopt{}, std::move(nodes), std::move(table), std::move(name));
    }

    // The nodes emitted so far (copies share them: copying a builder costs
    // its open table, not its graph).
    const NodeList& node_list() const noexcept { return nodes_; }
    // A copy of those nodes.
    std::vector<Node> nodes() const { return nodes_.to_vector(); }
    const Table& table() const noexcept { return table_.get(); }
    const NodeName& name() const noexcept { return name_; }
    // Takes the name exactly as given; nothing already emitted is renamed.
    // A name the caller chose (set_table_name, detach, a breakdown's name)
    // is kept by `branch`; a generated one is not.
    enum class NameOrigin : bool { Generated, Caller };
    void set_name(NodeName name, NameOrigin origin = NameOrigin::Generated) {
        name_ = std::move(name);
        origin_ = origin;
    }
    NameOrigin name_origin() const noexcept { return origin_; }
    // An independent copy for another branch of the graph: the same nodes and
    // open table, under a new generated name unless the caller named the
    // table, so that this builder and the copy can meet again in one graph
    // (a join, a union) as two different tables.
    TableBuilder branch() const;
    // Appends already emitted nodes (a fork's source and its Fork node).
    void append_nodes(NodeList nodes) { nodes_.append(std::move(nodes)); }
    // Appends `reader` (a node that reads the current table), then the current
    // table's node, and opens `next` under the name `next_name`.
    void close_into(Node reader, Table next, NodeName next_name);

    // ---- operations on the open table (each appends one operation) ----
    TableBuilder& filter_in_place(Condition condition);
    TableBuilder& sort_in_place(std::vector<SortBy> by);
    TableBuilder& limit_in_place(std::optional<std::int64_t> offset, std::optional<std::uint32_t> limit);
    TableBuilder& select_in_place(const std::vector<std::string>& columns);
    TableBuilder& select_as_in_place(std::vector<std::pair<Expression, std::string>> selections);
    TableBuilder& with_column_in_place(std::string_view name, Expression expression);
    // Several computed columns in one operation.
    TableBuilder& with_columns_in_place(NamedExpressions columns);
    TableBuilder& with_row_number_in_place(std::string_view name, std::optional<std::uint32_t> offset);
    // Simultaneous renames; a later pair for the same old name wins.
    TableBuilder& rename_in_place(const std::vector<std::pair<std::string, std::string>>& renames);
    TableBuilder& drop_in_place(const std::string& column);
    TableBuilder& drop_many_in_place(const std::vector<std::string>& columns);

    // The columns the open table will produce, as references to its name.
    // Kept up to date as operations are appended: O(columns), however long
    // the table's pipeline.
    std::vector<ValueNodeRef> list_current_columns() const { return table_.columns(name_); }

    // ---- operations that emit nodes ----
    TableBuilder& join_in_place(TableBuilder right, JoinMode mode,
                                std::vector<std::pair<Expression, Expression>> join_on,
                                std::optional<std::string> suffix);
    TableBuilder& with_columns_from_in_place(TableBuilder other,
                                             std::vector<std::pair<std::string, Expression>> columns, JoinMode mode,
                                             std::vector<std::pair<Expression, Expression>> join_on);
    // Whether joining `right` (join_in_place) or importing from `other`
    // (with_columns_from_in_place) would lose a column (see JoinedColumns):
    // fails with a message for the caller ("Joining would give two columns
    // named ...", "Importing columns would give ...") when it would.  The
    // joins themselves never fail: callers that refuse a clash ask first.
    Status join_clash(const TableBuilder& right, JoinMode mode, const std::optional<std::string>& suffix) const;
    Status import_clash(const TableBuilder& other, JoinMode mode) const;
    static TableBuilder union_of(std::vector<TableBuilder> builders);
    TableBuilder& group_by_in_place(GroupBy group_by);
    // A fresh builder reading this one's current columns, named exactly `name`.
    TableBuilder detach(NodeName name) &&;

    // Closes the open table and returns the graph: repeated nodes removed,
    // source nodes reading the same column of the same data view merged.
    // Two different nodes that share a name (a name given twice, say) cannot
    // both be kept under it: that fails with the message of the first such
    // pair ("Two different nodes are named ...", "Two different source
    // columns are named ..."), and the builder is left as it was.  Throws
    // LimitExceeded, before anything changes, when a tree is too large to
    // rewrite.
    Result<std::vector<Node>> build() && { return std::move(*this).emit(true); }

    // Builds a copy-free handover: the builder is taken out (a default builder
    // stays behind) and built.
    Result<std::vector<Node>> build() & { return into_table_builder().build(); }

    // The same emission for a graph that is still being put together (the
    // sides of a join, the source of a fork): instead of failing, two
    // different nodes of one name are both kept, so that the final build
    // still finds them.
    std::vector<Node> emit_nodes() && { return std::move(*this).emit(false).value(); }
    // The same, as a node list (what a fork goes on with).
    NodeList emit_list() && {
        emit_in_place();
        return std::move(nodes_);
    }
    // The table of the shared table operations (TableOps) is the builder itself.
    TableBuilder& table_builder() noexcept { return *this; }

private:
    struct Adopt {};
    TableBuilder(Adopt, NodeList nodes, Table table, NodeName name)
        : nodes_(std::move(nodes)), table_(std::move(table)), name_(std::move(name)) {}
    // Emission; `refuse_clash` makes two different source nodes of one name
    // an error.  Whatever refuses (that error, or a tree too large to
    // rewrite) does so before the builder changes.
    Result<std::vector<Node>> emit(bool refuse_clash) &&;
    // Closes the open table into the node list and carries out the list's
    // plan (see NodeList); the builder is left without a table.  A tree too
    // large to rewrite is refused before anything changes.
    void emit_in_place();
    // The join and the name of its table, drawn in this order.
    std::pair<NodeName, NodeName> join_names(const TableBuilder& right) const;
    TableBuilder& join_named(TableBuilder right, JoinMode mode, std::vector<std::pair<Expression, Expression>> join_on,
                             std::string suffix, std::pair<NodeName, NodeName> names);

    NodeList nodes_;
    OpenTable table_;
    NodeName name_;
    NameOrigin origin_ = NameOrigin::Generated;
};

// The table-from-source-columns construction.
struct Builder {
    std::vector<ValueNodeRef> value_node_refs;
    std::vector<std::pair<ValueNodeRef, Node>> source_nodes;
    std::vector<std::pair<ColumnName, ColumnName>> col_mappings;  // (target, source)

    Builder& with_source_columns(const std::vector<ValueNodeRef>& refs);
    TableBuilder to_table() &&;
};

template <class Self>
Self& TableOps<Self>::filter(Condition condition) {
    table().filter_in_place(std::move(condition));
    return static_cast<Self&>(*this);
}

template <class Self>
Self& TableOps<Self>::with_column(std::string_view name, Expression expression) {
    table().with_column_in_place(name, std::move(expression));
    return static_cast<Self&>(*this);
}

template <class Self>
TableBuilder TableOps<Self>::into_table_builder() {
    return std::exchange(table(), TableBuilder());
}

template <class Self>
Result<std::vector<Node>> TableOps<Self>::build() {
    return into_table_builder().build();
}

// Wraps a source record into a node named `name`.
template <class Record>
Node into_node(Record record, NodeName name) {
    return Node{std::move(name), NodeSpec(std::move(record)), std::nullopt};
}

}  // namespace quelt
