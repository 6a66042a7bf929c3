#include "core/expression_helpers.hpp"

namespace quelt {

RuleList RuleList::append(Rule rule) const {
    RuleList out;
    out.last_ = Rc<Cell>::make(std::move(rule), last_, size() + 1);
    return out;
}

std::vector<Rule> RuleList::to_vector() const {
    std::vector<Rule> rules(size());
    std::size_t i = rules.size();
    for (const Cell* cell = last_.get(); cell; cell = cell->previous.get()) rules[--i] = cell->rule;
    return rules;
}

ThenBuilder WhenBuilder::then(Expression value) const {
    return {RuleList().append(Rule{condition, std::move(value), std::nullopt})};
}

ThenBuilder ChainedWhenBuilder::then(Expression value) const {
    return {rules.append(Rule{condition, std::move(value), std::nullopt})};
}

}  // namespace quelt
