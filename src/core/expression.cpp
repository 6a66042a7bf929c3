#include "core/expression.hpp"


namespace quelt {

// ---- conversions -----------------------------------------------------------------

Condition to_condition(const Expression& e) {
    if (const auto* c = std::get_if<expr::Condition>(&e.node().value)) return c->value;
    return cond::Equals{e, Expression(expr::Value{pv::Bool{true}}), false};
}

Expression to_expression(Condition c) { return expr::Condition{std::move(c)}; }

Expression to_expression(RuleSet rs) { return expr::RuleSet{std::move(rs)}; }

Condition negate(Condition c) { return cond::Not{std::move(c)}; }

// ---- default nodes ---------------------------------------------------------------

// Made once and never freed, so that handles released during exit never
// meet a destroyed node.
Rc<ExpressionNode> ExpressionNode::default_node() {
    static const Rc<ExpressionNode>* node = new Rc<ExpressionNode>(
        Rc<ExpressionNode>::make(ExpressionVariant(expr::Value{pv::Null{DataType::String}})));
    return *node;
}

Rc<ConditionNode> ConditionNode::default_node() {
    static const Rc<ConditionNode>* node = new Rc<ConditionNode>(Rc<ConditionNode>::make(ConditionVariant(cond::True{})));
    return *node;
}

}  // namespace quelt
