/*
 * Supplies the out-of-line parts of reference visiting and rewriting: the generic-spec helpers and
 * Rewriter's reverse rebuild pass. A generic spec's references are reached through its own
 * visit_refs, either read-only or on a copy. rebuild_all consumes the refs_ and generics_ recorded
 * during the forward walk and leaves rebuilt children on stacks for replace_fields.
 */
#include "core/tree_refs.hpp"

#include "core/node.hpp"

namespace quelt::tree {

void visit_generic_refs(const GenericSpec& spec, const std::function<void(const ValueNodeRef&)>& visit) {
    spec.get().visit_refs(visit);
}

// The spec is copied before visiting, so the original stays unchanged and can remain shared.
std::shared_ptr<GenericSpec> Rewriter::rewrite_generic(const GenericSpec& spec,
                                                       const std::function<void(ValueNodeRef&)>& visit) {
    auto copy = std::make_shared<GenericSpec>(spec);
    copy->get().visit_refs_mut(visit);
    return copy;
}

// A whole-value assignment; replace_fields marks the node changed after every such assignment.
void Rewriter::assign_generic(GenericSpec& target, const GenericSpec& source) { target = source; }

void Rewriter::rebuild_all() {
    // Reverse document order: every node comes after all of its descendants.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->kind == EventKind::Ref) {
            ref_stack_.push_back(std::move(refs_.back()));
            refs_.pop_back();
            continue;
        }
        if (it->kind == EventKind::Generic) {
            generic_stack_.push_back(std::move(generics_.back()));
            generics_.pop_back();
            continue;
        }
        // Reset for each node, so that only changes to this node's own fields make a new node.
        changed_ = false;
        if (it->kind == EventKind::Condition) {
            const auto& node = *static_cast<const ConditionNode*>(it->node);
            ConditionVariant copy = node.value;
            replace_fields(copy);
            // When nothing changed, the original node is wrapped again rather than copied, keeping
            // it shared.
            cond_stack_.push_back(changed_ ? Condition(Rc<ConditionNode>::make(std::move(copy)))
                                           : Condition(Rc<ConditionNode>(const_cast<ConditionNode*>(&node))));
        } else {
            const auto& node = *static_cast<const ExpressionNode*>(it->node);
            ExpressionVariant copy = node.value;
            replace_fields(copy);
            expr_stack_.push_back(changed_ ? Expression(Rc<ExpressionNode>::make(std::move(copy)))
                                           : Expression(Rc<ExpressionNode>(const_cast<ExpressionNode*>(&node))));
        }
    }
    changed_ = false;
}

}  // namespace quelt::tree
