// The column references inside any described value: visiting them in
// document order, collecting them, and rewriting them (new nodes are built
// only along the paths that change; everything else stays shared).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/tree_emit.hpp"

namespace quelt::tree {

// Calls visit(const ValueNodeRef&) for every reference of `value`, in order.
void visit_generic_refs(const GenericSpec& spec, const std::function<void(const ValueNodeRef&)>& visit);

template <class T, class F>
void visit_refs(const T& value, F&& visit) {
    struct Sink {
        F& visit;
        void enter(const ExpressionNode&) {}
        void enter(const ConditionNode&) {}
        void token(const Op& op) {
            if (op.kind == Op::Kind::Ref) visit(*static_cast<const ValueNodeRef*>(op.ptr));
            if (op.kind == Op::Kind::Generic)
                visit_generic_refs(*static_cast<const GenericSpec*>(op.ptr), std::ref(visit));
        }
    } sink{visit};
    drive(value, sink);
}

// Every reference of `value` in traversal order, duplicates included.
template <class T>
std::vector<ValueNodeRef> collect_refs(const T& value) {
    std::vector<ValueNodeRef> out;
    visit_refs(value, [&](const ValueNodeRef& r) { out.push_back(r); });
    return out;
}

// Rewriting: phase one walks the tree in order, recording every node and
// calling visit(ValueNodeRef&) on a copy of every reference; phase two
// rebuilds the nodes in reverse order, children before parents, creating a
// new node only where a child or a reference changed.
class Rewriter {
public:
    enum class EventKind : std::uint8_t { Expression, Condition, Ref, Generic };
    struct Event {
        EventKind kind;
        const void* node;  // the ExpressionNode / ConditionNode
    };

    template <class T, class F>
    static void run(T& root, F&& visit) {
        Rewriter rw;
        struct Sink {
            Rewriter& rw;
            F& visit;
            void enter(const ExpressionNode& n) { rw.events_.push_back({EventKind::Expression, &n}); }
            void enter(const ConditionNode& n) { rw.events_.push_back({EventKind::Condition, &n}); }
            void token(const Op& op) {
                if (op.kind == Op::Kind::Ref) {
                    ValueNodeRef r = *static_cast<const ValueNodeRef*>(op.ptr);
                    visit(r);
                    rw.events_.push_back({EventKind::Ref, nullptr});
                    rw.refs_.push_back(std::move(r));
                } else if (op.kind == Op::Kind::Generic) {
                    rw.events_.push_back({EventKind::Generic, nullptr});
                    rw.generics_.push_back(rewrite_generic(*static_cast<const GenericSpec*>(op.ptr), std::ref(visit)));
                }
            }
        } sink{rw, visit};
        drive(root, sink);
        rw.rebuild_all();
        rw.replace_fields(root);
    }

private:
    void rebuild_all();

    template <class T>
    void replace_fields(T& value);

    // A copy of `spec` whose references went through `visit`.
    static std::shared_ptr<GenericSpec> rewrite_generic(const GenericSpec& spec,
                                                        const std::function<void(ValueNodeRef&)>& visit);
    static void assign_generic(GenericSpec& target, const GenericSpec& source);

    std::vector<Event> events_;
    std::vector<ValueNodeRef> refs_;  // visited references, consumed from the back
    std::vector<std::shared_ptr<GenericSpec>> generics_;
    std::vector<ValueNodeRef> ref_stack_;
    std::vector<std::shared_ptr<GenericSpec>> generic_stack_;
    std::vector<Expression> expr_stack_;
    std::vector<Condition> cond_stack_;
    bool changed_ = false;
};

template <class T>
void Rewriter::replace_fields(T& value) {
    if constexpr (std::is_same_v<T, Expression>) {
        Expression e = std::move(expr_stack_.back());
        expr_stack_.pop_back();
        if (!e.same_node(value)) {
            value = std::move(e);
            changed_ = true;
        }
    } else if constexpr (std::is_same_v<T, Condition>) {
        Condition c = std::move(cond_stack_.back());
        cond_stack_.pop_back();
        if (!c.same_node(value)) {
            value = std::move(c);
            changed_ = true;
        }
    } else if constexpr (std::is_same_v<T, ValueNodeRef>) {
        ValueNodeRef r = std::move(ref_stack_.back());
        ref_stack_.pop_back();
        if (!(r == value)) {
            value = std::move(r);
            changed_ = true;
        }
    } else if constexpr (std::is_same_v<T, GenericSpec>) {
        assign_generic(value, *generic_stack_.back());
        generic_stack_.pop_back();
        changed_ = true;
    } else if constexpr (IsOptional<T>::value) {
        if (value) replace_fields(*value);
    } else if constexpr (IsVector<T>::value) {
        for (auto& item : value) replace_fields(item);
    } else if constexpr (IsPair<T>::value) {
        replace_fields(value.first);
        replace_fields(value.second);
    } else if constexpr (IsVariant<T>::value) {
        std::visit([&](auto& alternative) { replace_fields(alternative); }, value);
    } else if constexpr (Described<T>) {
        if constexpr (T::shape != Shape::Unit) {
            std::apply([&](auto&... field) { (replace_fields(field), ...); }, value.fields());
        }
    }
    // Scalars hold no children.
}

// Replaces references in place: visit(ValueNodeRef&) may change each one.
template <class T, class F>
void rewrite_refs(T& value, F&& visit) {
    Rewriter::run(value, visit);
}

}  // namespace quelt::tree
