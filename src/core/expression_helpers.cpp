/*
 * Resolves rank methods from words and lists their names for messages, and implements the
 * persistent rule list behind the when/then builders. Each then() appends one rule as a new cell
 * that shares the earlier cells, and to_vector rebuilds the rules in append order.
 */
#include "core/expression_helpers.hpp"

#include "core/text.hpp"

namespace quelt {

std::optional<RankMethod> rank_method_from_word(std::string_view word) {
    const std::string lower = ascii_lower(word);
    const auto& names = EnumNames<RankMethod>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (ascii_lower(names[i]) == lower) return static_cast<RankMethod>(i);
    }
    return std::nullopt;
}

std::string rank_method_words() {
    const auto& names = EnumNames<RankMethod>::names;
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Separators go only between names, and the last one gets ", or ": four names give "a, b,
        // c, or d", and a single name gives just "a".
        if (i > 0) out += i + 1 == names.size() ? ", or " : ", ";
        out += ascii_lower(names[i]);
    }
    return out;
}

RuleList RuleList::append(Rule rule) const {
    RuleList out;
    out.last_ = Rc<Cell>::make(std::move(rule), last_, size() + 1);
    return out;
}

std::vector<Rule> RuleList::to_vector() const {
    std::vector<Rule> rules(size());
    std::size_t i = rules.size();
    // Walks from the last cell back while filling the vector from its end, so the rules come out
    // in the order they were appended.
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
