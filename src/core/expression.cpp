/*
 * Constructs expression and condition nodes and records each node's tree size when it is made. The
 * size comes from a compile-time walk over the chosen alternative's fields, which adds up the
 * recorded sizes of the child handles it finds. The file also bridges expressions and conditions
 * and supplies the process-wide default nodes that default-made handles share.
 */
#include "core/expression.hpp"

#include <tuple>
#include <type_traits>

#include "core/limits.hpp"
#include "core/tree_emit.hpp"

namespace quelt {

// ---- tree sizes ------------------------------------------------------------------

namespace {

// The summed tree sizes of the expression and condition children held
// anywhere inside `value`.
template <class T>
std::size_t children_size(const T& value) {
    if constexpr (std::is_same_v<T, Expression> || std::is_same_v<T, Condition>) {
        // A child handle adds its stored size without being walked, so building a node costs time
        // proportional to its direct fields, not to its whole tree.
        return value.tree_size();
    } else if constexpr (tree::IsOptional<T>::value) {
        return value ? children_size(*value) : 0;
    } else if constexpr (tree::IsVector<T>::value) {
        std::size_t sum = 0;
        for (const auto& item : value) sum = saturating_add(sum, children_size(item));
        return sum;
    } else if constexpr (tree::IsPair<T>::value) {
        return saturating_add(children_size(value.first), children_size(value.second));
    } else if constexpr (tree::IsVariant<T>::value) {
        return std::visit([](const auto& alternative) { return children_size(alternative); }, value);
    } else if constexpr (Described<T>) {
        // Unit alternatives such as cond::True or agg::Len have no fields and add nothing.
        if constexpr (T::shape == Shape::Unit) {
            return 0;
        } else {
            // std::apply unpacks value.fields(), and a fold expression adds up each field's size.
            return std::apply(
                [](const auto&... field) {
                    std::size_t sum = 0;
                    ((sum = saturating_add(sum, children_size(field))), ...);
                    return sum;
                },
                value.fields());
        }
    } else {
        return 0;  // scalars, names and references hold no nodes
    }
}

}  // namespace

// The size is the children plus one for this node: Abs over a literal has size 2. saturating_add
// clamps a huge shared tree instead of letting it wrap around.
ExpressionNode::ExpressionNode(ExpressionVariant v)
    : value(std::move(v)), size(saturating_add(children_size(value), 1)) {}

ConditionNode::ConditionNode(ConditionVariant v) : value(std::move(v)), size(saturating_add(children_size(value), 1)) {}

// ---- conversions -----------------------------------------------------------------

Condition to_condition(const Expression& e) {
    // An expression that already wraps a condition gives that condition back without building a
    // new node.
    if (const auto* c = std::get_if<expr::Condition>(&e.node().value)) return c->value;
    return cond::Equals{e, Expression(expr::Value{pv::Bool{true}}), false};
}

Expression to_expression(Condition c) { return expr::Condition{std::move(c)}; }

Expression to_expression(RuleSet rs) { return expr::RuleSet{std::move(rs)}; }

// Always adds a Not node and never simplifies: negating Not(c) gives Not(Not(c)).
Condition negate(Condition c) { return cond::Not{std::move(c)}; }

// ---- default nodes ---------------------------------------------------------------

// Made once and never freed, so that handles released during exit never
// meet a destroyed node.
Rc<ExpressionNode> ExpressionNode::default_node() {
    // The heap Rc is never deleted, so the node outlives static destruction. Each call returns the
    // same node, so any two default-made Expressions compare equal under same_node.
    static const Rc<ExpressionNode>* node =
        new Rc<ExpressionNode>(Rc<ExpressionNode>::make(ExpressionVariant(expr::Value{pv::Null{DataType::String}})));
    return *node;
}

Rc<ConditionNode> ConditionNode::default_node() {
    static const Rc<ConditionNode>* node =
        new Rc<ConditionNode>(Rc<ConditionNode>::make(ConditionVariant(cond::True{})));
    return *node;
}

}  // namespace quelt
