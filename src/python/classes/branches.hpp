// The Python fork and partition contexts, their branch builders and the
// unpivot builder.
//
// A context holds the library fork (or partition) and a strong reference to
// the object that was forked (its parent), which union() writes the combined
// table back into.  A branch builder holds the library branch, which owns the
// fork while the branch is pending, and a strong reference to its context.
// An empty slot means: for a context's builder, a branch is pending or the
// context is closed; for a context's parent, union() has run; for a branch,
// it is finished.
#pragma once

#include <optional>

#include "core/fork.hpp"
#include "core/unpivot.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

template <class Builder>
struct ContextState {
    Ref parent;
    std::optional<Builder> builder;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(parent.get());
        return 0;
    }
    void clear_references() { parent = Ref(); }
};

template <class Branch>
struct BranchState {
    std::optional<Branch> branch;
    Ref context;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(context.get());
        return 0;
    }
    void clear_references() { context = Ref(); }
};

using ForkContextClass = Wrapper<ContextState<ForkBuilder>>;
using PartitionContextClass = Wrapper<ContextState<SubsetBuilder>>;
using ForkBranchBuilderClass = Wrapper<BranchState<ForkBranchBuilder>>;
using BranchBuilderClass = Wrapper<BranchState<SubsetBranchBuilder>>;
using UnpivotBuilderClass = Wrapper<std::optional<UnPivotBuilder>>;

// The table of a branch builder: the pending branch's table.
template <class BranchClass, const char* Message>
struct BranchAccess {
    using Class = BranchClass;
    static constexpr const char* kInvalidState = Message;
    static TableBuilder* find_table(typename Class::Value& state) {
        return state.branch ? &state.branch->table_builder() : nullptr;
    }
    static const TableBuilder* find_table(const typename Class::Value& state) {
        return state.branch ? &state.branch->table() : nullptr;
    }
};

inline constexpr char kForkBranchInvalid[] =
    "Fork branch builder in an invalid state, have you already called finish_branch?";
inline constexpr char kPartitionBranchInvalid[] =
    "Partition branch builder in an invalid state, have you already called finish_branch?";

using ForkBranchAccess = BranchAccess<ForkBranchBuilderClass, kForkBranchInvalid>;
using PartitionBranchAccess = BranchAccess<BranchBuilderClass, kPartitionBranchInvalid>;

// ForkContext, ForkBranchBuilder, PartitionContext and BranchBuilder, in this order.
void add_branch_classes(PyObject* module);
void add_unpivot_builder(PyObject* module);

}  // namespace quelt::py
