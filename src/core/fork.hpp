// Forks and partitions: one table split into branches that all start from
// the same columns, each transformed on its own, then recombined by a union
// (or two branches joined with each other).
//
// In the graph a fork is one `Fork` node that republishes the source
// table's columns under the fork's name; every branch is a table reading
// those columns.  A partition is a fork whose branches are each filtered by
// a condition.
//
// The builders are move-only values and every operation consumes its
// builder.  A pending branch owns its fork (or partition), so a fork has at
// most one pending branch: the fork is only available again once the
// branch is finished.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/naming.hpp"
#include "core/table_builder.hpp"

namespace quelt {

class ForkBranchBuilder;
class SubsetBranchBuilder;

// What forks and partitions share: the finished branches, the forked table,
// its columns recorded at the fork and the node name.
class BranchSet {
public:
    BranchSet(std::vector<TableBuilder> branches, TableBuilder source, std::vector<ValueNodeRef> columns, NodeName name)
        : branches_(std::move(branches)),
          columns_(std::move(columns)),
          source_(std::move(source)),
          name_(std::move(name)) {}
    BranchSet(BranchSet&&) noexcept = default;
    BranchSet& operator=(BranchSet&&) noexcept = default;
    BranchSet(const BranchSet&) = delete;
    BranchSet& operator=(const BranchSet&) = delete;

    const std::vector<TableBuilder>& branches() const noexcept { return branches_; }
    const TableBuilder& source() const noexcept { return source_; }
    // The source table's columns at the fork, each naming the source table.
    const std::vector<ValueNodeRef>& columns() const noexcept { return columns_; }
    const NodeName& name() const noexcept { return name_; }

    // Takes the finished branches out (the breakdown keeps its level tables
    // apart from their fork) and puts them back.
    std::vector<TableBuilder> release_branches() { return std::exchange(branches_, {}); }
    void restore_branches(std::vector<TableBuilder> branches) { branches_ = std::move(branches); }

protected:
    // A new table reading every recorded column from the fork's node.
    TableBuilder branch_table() const;
    void add_finished(TableBuilder branch) { branches_.push_back(std::move(branch)); }
    // The union of the branches (a single branch comes back as it is, none
    // give a union without inputs), then the source's nodes and the Fork node.
    TableBuilder union_branches() &&;

    std::vector<TableBuilder> branches_;
    std::vector<ValueNodeRef> columns_;
    TableBuilder source_;
    NodeName name_;
};

class ForkBuilder : public BranchSet {
public:
    using BranchSet::BranchSet;

    ForkBranchBuilder add_branch() &&;
    // Joins the right branch into the left one (the join of TableBuilder) and
    // keeps the result at the lower of the two positions.  Indices out of
    // range or equal leave the fork unchanged.
    ForkBuilder join_branches(std::size_t left_index, std::size_t right_index, JoinMode mode,
                              std::vector<std::pair<Expression, Expression>> join_on,
                              std::optional<std::string> suffix) &&;
    // Fails when join_branches with these arguments would lose a column,
    // with TableBuilder::join_clash's message.
    Status join_clash(std::size_t left_index, std::size_t right_index, JoinMode mode,
                      const std::optional<std::string>& suffix) const;
    TableBuilder union_branches() && { return std::move(*this).BranchSet::union_branches(); }
    // As union_branches, except that a fork without branches gives back its
    // source table unchanged (nothing is emitted).
    TableBuilder union_into() &&;

private:
    friend class ForkBranchBuilder;
};

class ForkBranchBuilder : public TableOps<ForkBranchBuilder> {
public:
    ForkBranchBuilder(TableBuilder table, ForkBuilder fork) : table_(std::move(table)), fork_(std::move(fork)) {}

    TableBuilder& table_builder() noexcept { return table_; }
    const TableBuilder& table() const noexcept { return table_; }
    // Adds the branch's table to the fork and hands the fork back.
    ForkBuilder finish_branch() &&;

private:
    TableBuilder table_;
    ForkBuilder fork_;
};

class SubsetBuilder : public BranchSet {
public:
    using BranchSet::BranchSet;

    const std::vector<Condition>& conditions() const noexcept { return conditions_; }
    // A branch holding the source rows for which `condition` holds.
    SubsetBranchBuilder add_branch(Condition condition) &&;
    // A branch holding the rows that match none of the conditions given so
    // far: for each of them, the condition does not hold or is null.
    SubsetBranchBuilder branch_remaining() &&;
    TableBuilder union_branches() && { return std::move(*this).BranchSet::union_branches(); }

private:
    friend class SubsetBranchBuilder;
    std::vector<Condition> conditions_;
};

class SubsetBranchBuilder : public TableOps<SubsetBranchBuilder> {
public:
    SubsetBranchBuilder(TableBuilder table, SubsetBuilder subset, std::size_t index)
        : table_(std::move(table)), subset_(std::move(subset)), index_(index) {}

    TableBuilder& table_builder() noexcept { return table_; }
    const TableBuilder& table() const noexcept { return table_; }
    std::size_t index() const noexcept { return index_; }
    SubsetBuilder finish_branch() &&;

private:
    TableBuilder table_;
    SubsetBuilder subset_;
    std::size_t index_;
};

// Everything that can fail is done before the table is moved out, so that a
// failure leaves the table where it was.
template <class Self>
ForkBuilder TableOps<Self>::fork(std::optional<std::string> prefix) {
    NodeName name = gen_node_name(prefix ? *prefix : "fork_");
    std::vector<ValueNodeRef> columns = table().list_current_columns();
    return ForkBuilder({}, into_table_builder(), std::move(columns), std::move(name));
}

template <class Self>
SubsetBuilder TableOps<Self>::partition() {
    NodeName name = gen_node_name("partition_");
    std::vector<ValueNodeRef> columns = table().list_current_columns();
    return SubsetBuilder({}, into_table_builder(), std::move(columns), std::move(name));
}

}  // namespace quelt
