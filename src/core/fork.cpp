/*
 * Implements the fork and partition builders. A new branch is a table reading the columns recorded
 * at the fork from the fork's node. The branch owns the consumed fork until finish_branch appends
 * the branch's table and hands the fork back. union_branches then emits the union of the branches,
 * followed by the source table's nodes and one Fork node carrying the recorded columns. Partition
 * branches are filtered by their condition, and the remaining branch keeps the rows that match
 * none of the earlier conditions.
 */
#include "core/fork.hpp"

#include <algorithm>
#include <string>

#include "core/naming.hpp"

namespace quelt {

TableBuilder BranchSet::branch_table() const {
    std::vector<ValueNodeRef> outputs;
    outputs.reserve(columns_.size());
    // Each output names the fork's node rather than the source table, so branches read the columns
    // that the Fork node republishes.
    for (const auto& c : columns_) outputs.emplace_back(name_, c.column());
    Builder builder;
    builder.with_source_columns(outputs);
    return std::move(builder).to_table();
}

TableBuilder BranchSet::union_branches() && {
    // The source first: its emission refuses (a tree too large to rewrite)
    // before anything changes.
    NodeList source = std::move(source_).emit_list();
    TableBuilder result = TableBuilder::union_of(std::move(branches_));
    source.push_back(Node{name_, Fork{std::move(columns_)}, std::nullopt});
    result.append_nodes(std::move(source));
    return result;
}

ForkBranchBuilder ForkBuilder::add_branch() && {
    TableBuilder table = branch_table();
    // The prefix is the fork's name, then "table_branch_", then the count of branches finished so
    // far.
    table.set_name(gen_node_name(name_.str() + "table_branch_" + std::to_string(branches_.size()) + "_"));
    return ForkBranchBuilder(std::move(table), std::move(*this));
}

Status ForkBuilder::join_clash(std::size_t left_index, std::size_t right_index, JoinMode mode,
                               const std::optional<std::string>& suffix) const {
    std::size_t count = branches_.size();
    // Indices that are out of range or equal report success, since join_branches leaves the fork
    // unchanged for them.
    if (left_index >= count || right_index >= count || left_index == right_index) return {};
    return branches_[left_index].join_clash(branches_[right_index], mode, suffix);
}

ForkBuilder ForkBuilder::join_branches(std::size_t left_index, std::size_t right_index, JoinMode mode,
                                       std::vector<std::pair<Expression, Expression>> join_on,
                                       std::optional<std::string> suffix) && {
    std::size_t count = branches_.size();
    if (left_index >= count || right_index >= count || left_index == right_index) return std::move(*this);
    TableBuilder right = std::move(branches_[right_index]);
    branches_[left_index].join_in_place(std::move(right), mode, std::move(join_on), std::move(suffix));
    // For example, left 3 and right 1 store the joined table at position 1 and erase position 3;
    // left 1 and right 3 move nothing and erase position 3.
    std::size_t kept = std::min(left_index, right_index);
    std::size_t removed = std::max(left_index, right_index);
    if (kept != left_index) branches_[kept] = std::move(branches_[left_index]);
    branches_.erase(branches_.begin() + static_cast<std::ptrdiff_t>(removed));
    return std::move(*this);
}

TableBuilder ForkBuilder::union_into() && {
    if (branches_.empty()) return std::move(source_);
    return std::move(*this).union_branches();
}

ForkBuilder ForkBranchBuilder::finish_branch() && {
    fork_.add_finished(std::move(table_));
    return std::move(fork_);
}

SubsetBranchBuilder SubsetBuilder::add_branch(Condition condition) && {
    // The condition is copied because it is moved into the filter below, and branch_remaining
    // later reads every recorded condition.
    conditions_.push_back(condition);
    std::size_t index = branches_.size();
    TableBuilder table = branch_table();
    table.set_name(NodeName(name_.str() + "partition_branch_" + std::to_string(index)));
    table.filter_in_place(std::move(condition));
    return SubsetBranchBuilder(std::move(table), std::move(*this), index);
}

SubsetBranchBuilder SubsetBuilder::branch_remaining() && {
    // `Not c` alone would be null where c is null (a comparison with a null
    // column), and such rows would land in no branch at all.
    std::vector<Condition> none_holds;
    none_holds.reserve(conditions_.size());
    for (const auto& c : conditions_) {
        none_holds.emplace_back(cond::Or{{cond::Not{c}, cond::IsEmpty{to_expression(c)}}});
    }
    return std::move(*this).add_branch(cond::And{std::move(none_holds)});
}

SubsetBuilder SubsetBranchBuilder::finish_branch() && {
    subset_.add_finished(std::move(table_));
    return std::move(subset_);
}

}  // namespace quelt
