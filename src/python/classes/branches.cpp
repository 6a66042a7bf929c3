// ForkContext, PartitionContext and their branch builders.
//
// Context states: idle (parent and builder set), branch pending (builder
// empty: it travels inside the pending branch), closed (both empty, after
// union()).  A branch builder is active until finish_branch() hands its
// branch back to the context.  Every method converts its arguments before
// it looks at the state.
#include "python/classes/branches.hpp"

#include "python/classes/table_builder_class.hpp"
#include "python/classes/table_methods.hpp"

namespace quelt::py {

namespace {

// Maps each context builder type to its Python class, branch class and error messages; only
// ForkBuilder and SubsetBuilder are specialised.
template <class Builder>
struct ContextTraits;

template <>
struct ContextTraits<ForkBuilder> {
    using Class = ForkContextClass;
    using BranchClass = ForkBranchBuilderClass;
    static constexpr const char* kPending =
        "Fork context is in an invalid state. It must only be used after finishing pending branches";
    static constexpr const char* kCannotUnion = "Cannot union forks. Do you have pending branches?";
};

template <>
struct ContextTraits<SubsetBuilder> {
    using Class = PartitionContextClass;
    using BranchClass = BranchBuilderClass;
    static constexpr const char* kPending =
        "Partition context is in an invalid state. It must only be used after finishing pending branches";
    static constexpr const char* kCannotUnion = "Cannot union partitions. Do you have pending branches?";
};

// The context class of a branch builder's branch.
template <class Branch>
using ContextOf =
    std::conditional_t<std::is_same_v<Branch, ForkBranchBuilder>, ForkContextClass, PartitionContextClass>;

// ---- contexts ------------------------------------------------------------------------------

// Takes the context's builder into a new branch builder made by `make`; the
// context becomes branch pending.
template <class Builder, class Make>
PyObject* start_branch(PyObject* self, ContextState<Builder>& context, Make&& make) {
    using Traits = ContextTraits<Builder>;
    // An empty builder means a branch is pending or union() has already run; the error is raised
    // before anything changes.
    if (!context.builder) raise(PyExc_RuntimeError, Traits::kPending);
    Ref branch = Ref::steal(Traits::BranchClass::create({}));
    auto& state = Traits::BranchClass::object(branch.get())->value;
    // make consumes the builder, and reset() below then marks the context as branch pending,
    // because a moved-from optional still holds a value.
    state.branch.emplace(make(std::move(*context.builder)));
    context.builder.reset();
    // The branch keeps its context so that finish_branch can hand the builder back.
    state.context = Ref::borrow(self);
    return branch.release();
}

constexpr Signature kAddBranch("add_branch");
PyObject* add_branch(PyObject* self) {
    ForkContextClass::Exclusive context(self);
    return start_branch(self, *context, [](ForkBuilder&& fork) { return std::move(fork).add_branch(); });
}

constexpr Signature kJoinBranches("join_branches", "left_branch_index", "right_branch_index", "join_mode", "join_on",
                                  "suffix");
PyObject* join_branches(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    ForkContextClass::Exclusive context(self);
    // All arguments are converted before the state check, so conversion errors are reported even
    // when a branch is pending.
    Arguments<kJoinBranches> a(args, nargs, kw);
    auto left = a.get<std::uint64_t, "left_branch_index">();
    auto right = a.get<std::uint64_t, "right_branch_index">();
    JoinMode mode = a.convert<"join_mode">(read_join_mode);
    auto join_on = a.convert<"join_on">(table_op::extract_join_on);
    auto suffix = a.get<std::optional<std::string>, "suffix">();
    if (!context->builder) raise(PyExc_RuntimeError, ContextTraits<ForkBuilder>::kPending);
    // The clash test runs before the builder is moved, so a ValueError leaves the context usable.
    raise_unless(context->builder->join_clash(left, right, mode, suffix), PyExc_ValueError);
    context->builder =
        std::move(*context->builder).join_branches(left, right, mode, std::move(join_on), std::move(suffix));
    // Returns the context itself so that calls can be chained.
    return Py_NewRef(self);
}

constexpr Signature kCreateBranch("create_branch", "expression");
PyObject* create_branch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    PartitionContextClass::Exclusive context(self);
    Arguments<kCreateBranch> a(args, nargs, kw);
    // The expression is converted before start_branch checks the state.
    Condition condition = to_condition(a.convert<"expression">(extract_expression));
    return start_branch(self, *context,
                        [&](SubsetBuilder&& partition) { return std::move(partition).add_branch(condition); });
}

constexpr Signature kBranchRemaining("branch_remaining");
PyObject* branch_remaining(PyObject* self) {
    PartitionContextClass::Exclusive context(self);
    return start_branch(self, *context,
                        [](SubsetBuilder&& partition) { return std::move(partition).branch_remaining(); });
}

// Writes `combine()` (which also closes the context) into the parent: the
// whole builder of a TableBuilder, the table of an active branch.  The parent
// is taken for writing first, so that a parent in use elsewhere leaves
// everything as it was; a finished branch drops the combined table.
template <class Combine>
PyObject* write_back(PyObject* parent, Combine&& combine) {
    // Takes the branch parent for writing before combine() runs, so a busy parent leaves the
    // context unclosed. A branch that has already finished raises after combining, and the
    // combined table is dropped.
    auto into_branch = [&]<class BranchClass>(std::type_identity<BranchClass>, const char* finished) {
        typename BranchClass::Exclusive target(parent);
        TableBuilder result = combine();
        if (!target->branch) raise(PyExc_RuntimeError, finished);
        target->branch->table_builder() = std::move(result);
        return Py_NewRef(parent);
    };
    if (TableBuilderClass::is_instance(parent)) {
        TableBuilderClass::Exclusive target(parent);
        *target = combine();
        return Py_NewRef(parent);
    }
    if (BranchBuilderClass::is_instance(parent)) {
        return into_branch(std::type_identity<BranchBuilderClass>(), "Partition branch builder in an invalid state");
    }
    if (ForkBranchBuilderClass::is_instance(parent)) {
        return into_branch(std::type_identity<ForkBranchBuilderClass>(), kForkBranchInvalid);
    }
    // Raised before combine() runs, so the context keeps its state.
    raise(internal_error_type(), "a context's parent is not a table-like object");
}

constexpr Signature kUnion("union");
template <class Builder>
PyObject* context_union(PyObject* self) {
    using Traits = ContextTraits<Builder>;
    typename Traits::Class::Exclusive context(self);
    // Covers a pending branch as well as a context already closed by union().
    if (!context->builder) raise(PyExc_RuntimeError, Traits::kCannotUnion);
    // Closing moves the builder out and empties both builder and parent, which is the closed
    // state.
    auto close = [&] {
        TableBuilder result = std::move(*context->builder).union_branches();
        context->builder.reset();
        context->parent = Ref();
        return result;
    };
    // Copied locally because close() clears context->parent while write_back still needs the
    // parent.
    Ref parent = context->parent;
    if (!parent) {
        // A context with a builder but no parent is closed anyway before the error is raised.
        close();
        raise(PyExc_RuntimeError, "Builder in an invalid state, calling union is only allowed once!");
    }
    return write_back(parent.get(), close);
}

// ---- branch builders ---------------------------------------------------------------------

constexpr Signature kFinishBranch("finish_branch");
template <class Branch>
PyObject* finish_branch(PyObject* self) {
    // The branch is taken for writing before its context, so the context must not be taken first
    // elsewhere while its branch is held.
    typename Wrapper<BranchState<Branch>>::Exclusive branch(self);
    // A finished branch has no branch state left, so a second call fails here.
    if (!branch->branch || !branch->context) raise(PyExc_RuntimeError, "Branch has been finished already.");
    typename ContextOf<Branch>::Exclusive context(branch->context.get());
    // The branch's finish result becomes the context's builder again, which returns the context to
    // idle.
    context->builder.emplace(std::move(*branch->branch).finish_branch());
    branch->branch.reset();
    return Py_NewRef(branch->context.get());
}

// Method tables end with the null sentinel entry that the interpreter expects.
PyMethodDef kForkContextMethods[] = {
    {kAddBranch.function, noargs<add_branch>, METH_NOARGS, method_doc<kAddBranch>()},
    QUELT_METHOD(kJoinBranches, "", join_branches),
    {kUnion.function, noargs<context_union<ForkBuilder>>, METH_NOARGS, method_doc<kUnion>()},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kPartitionContextMethods[] = {
    QUELT_METHOD(kCreateBranch, "", create_branch),
    {kBranchRemaining.function, noargs<branch_remaining>, METH_NOARGS, method_doc<kBranchRemaining>()},
    {kUnion.function, noargs<context_union<SubsetBuilder>>, METH_NOARGS, method_doc<kUnion>()},
    {nullptr, nullptr, 0, nullptr},
};

// Types are created with instantiation disallowed, so instances come only from create() calls in
// this module; the qualified name carries the "_quelt_rs." prefix.
template <class Class>
void add_class(PyObject* module, const char* name, const char* doc, PyMethodDef* methods,
               std::vector<PyType_Slot> slots = {}) {
    std::string qualified = std::string("_quelt_rs.") + name;
    slots.push_back({Py_tp_methods, methods});
    PyTypeObject* type = Class::make(qualified.c_str(), doc, std::move(slots), Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // PyModule_AddObjectRef adds its own reference to the type, and a failure is raised through
    // check_status.
    check_status(PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

// ---- the handovers that open a context ---------------------------------------------------------

namespace table_op {

// The context starts idle, holding the table's fork builder; the parent is the object that union()
// later writes the result back into.
PyObject* Fork::make(PyObject* parent, TableBuilder& table) {
    Ref context = Ref::steal(ForkContextClass::create({}));
    auto& state = ForkContextClass::object(context.get())->value;
    state.builder.emplace(table.fork());
    state.parent = Ref::borrow(parent);
    return context.release();
}

// Same as Fork::make, but the context holds the table's partition builder.
PyObject* Partition::make(PyObject* parent, TableBuilder& table) {
    Ref context = Ref::steal(PartitionContextClass::create({}));
    auto& state = PartitionContextClass::object(context.get())->value;
    state.builder.emplace(table.partition());
    state.parent = Ref::borrow(parent);
    return context.release();
}

}  // namespace table_op

// Each branch builder class gets the full table methods plus finish_branch and a repr slot; each
// context class gets only its own method table.
void add_branch_classes(PyObject* module) {
    add_class<ForkContextClass>(module, "ForkContext", "Context for fork operations", kForkContextMethods);
    add_class<ForkBranchBuilderClass>(
        module, "ForkBranchBuilder", "Fork branch builder with full TableOps capabilities",
        table_methods<ForkBranchAccess>({{kFinishBranch.function, noargs<finish_branch<ForkBranchBuilder>>, METH_NOARGS,
                                          method_doc<kFinishBranch>()}}),
        {table_repr_slot<ForkBranchAccess>()});
    add_class<PartitionContextClass>(module, "PartitionContext", "Context for partition operations",
                                     kPartitionContextMethods);
    add_class<BranchBuilderClass>(
        module, "BranchBuilder", "Branch builder with full TableOps capabilities",
        table_methods<PartitionBranchAccess>({{kFinishBranch.function, noargs<finish_branch<SubsetBranchBuilder>>,
                                               METH_NOARGS, method_doc<kFinishBranch>()}}),
        {table_repr_slot<PartitionBranchAccess>()});
}

}  // namespace quelt::py
