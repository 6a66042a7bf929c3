/*
 * Turns traversal tokens into calls on a JSON writer, and holds the out-of-line parts of Rewriter.
 * JsonSink::token maps each Op kind onto one writer call, reading op.ptr as the type its kind
 * implies. Rewriter::rebuild_all walks the recorded events backwards. It moves visited references
 * and rewritten generic specs onto stacks, which replace_fields then consumes while rebuilding
 * each node.
 */
#include "core/tree_ops.hpp"

#include "core/node.hpp"

namespace quelt::tree {

// For Date, DateTime, Json, Ref and Generic, the kind alone decides what op.ptr points to, so each
// cast must match whoever built the Op.
void JsonSink::token(const Op& op) {
    using K = Op::Kind;
    switch (op.kind) {
        case K::BeginObject: w_.begin_object(); break;
        case K::EndObject: w_.end_object(); break;
        case K::BeginArray: w_.begin_array(); break;
        case K::EndArray: w_.end_array(); break;
        case K::Key: w_.key(op.str()); break;
        case K::String: w_.string(op.str()); break;
        case K::Bool: w_.boolean(op.boolean); break;
        case K::Int: w_.number(op.i); break;
        case K::UInt: w_.number(op.u); break;
        case K::Float: w_.number(op.d); break;
        case K::Null: w_.null(); break;
        // Dates and date-times are written as ISO text strings, not as numbers.
        case K::Date: w_.string(to_iso_text(*static_cast<const Date*>(op.ptr))); break;
        case K::DateTime: w_.string(to_iso_text(*static_cast<const DateTime*>(op.ptr))); break;
        case K::Json: w_.value(json::Value(*static_cast<const json::Object*>(op.ptr))); break;
        case K::Ref: static_cast<const ValueNodeRef*>(op.ptr)->write_json(w_); break;
        // A generic node becomes an object whose first member "type" holds its kind name, followed
        // by whatever members the spec writes.
        case K::Generic: {
            const GenericNodeSpec& spec = static_cast<const GenericSpec*>(op.ptr)->get();
            w_.begin_object();
            w_.key("type");
            w_.string(spec.kind_name());
            auto written = spec.write_members(w_);
            // Only the first failure is kept in error_, and the object is still closed so the
            // writer's nesting stays balanced.
            if (!written.ok() && !error_) error_ = written.error();
            w_.end_object();
            break;
        }
        case K::Expression:
        case K::Condition: break;  // expanded by the driver
    }
}

void visit_generic_refs(const GenericSpec& spec, const std::function<void(const ValueNodeRef&)>& visit) {
    spec.get().visit_refs(visit);
}

std::shared_ptr<GenericSpec> Rewriter::rewrite_generic(const GenericSpec& spec,
                                                       const std::function<void(ValueNodeRef&)>& visit) {
    auto copy = std::make_shared<GenericSpec>(spec);
    copy->get().visit_refs_mut(visit);
    return copy;
}

void Rewriter::assign_generic(GenericSpec& target, const GenericSpec& source) { target = source; }

// refs_ and generics_ are consumed from the back while events_ is walked backwards, so the last
// Ref event takes the last recorded reference. Each node's variant is copied, and replace_fields
// fills it from the stacks. changed_ then decides whether a new node is made.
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
        // Reset for each node, so that only replacements made in this node's own fields count.
        changed_ = false;
        if (it->kind == EventKind::Condition) {
            const auto& node = *static_cast<const ConditionNode*>(it->node);
            ConditionVariant copy = node.value;
            replace_fields(copy);
            // An unchanged node is wrapped again in an Rc to the original, so untouched subtrees
            // stay shared.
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
    // Left false so that the root's replace_fields call in Rewriter::run starts clean.
    changed_ = false;
}

}  // namespace quelt::tree
