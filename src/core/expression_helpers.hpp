// Small constructors for common expressions, and the when/then builders
// of rule sets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expression.hpp"

namespace quelt {

// The join sentinels: references to the left / right table of a join.
inline const NodeName& left_table_sentinel() {
    static const NodeName name("__LEFT__");
    return name;
}
inline const NodeName& right_table_sentinel() {
    static const NodeName name("__RIGHT__");
    return name;
}

inline Expression value(PredicateValue v) { return expr::Value{std::move(v)}; }
inline Expression node_ref(ValueNodeRef r) { return value(pv::Node{std::move(r)}); }
// A plain column reference (no node): resolved by the service where it is used.
inline Expression col(std::string_view column) { return node_ref(ValueNodeRef(NodeName(), ColumnName(column))); }
inline Expression lit(std::string text) { return value(pv::String{std::move(text)}); }

inline Expression over_with_options(Expression e, std::optional<std::vector<Expression>> partition_by,
                                    std::optional<std::pair<std::vector<Expression>, SortOptions>> order_by,
                                    WindowMapping mapping) {
    return expr::Over{std::move(e), std::move(partition_by), std::move(order_by), mapping};
}
inline Expression over(Expression e, std::optional<std::vector<Expression>> partition_by) {
    return over_with_options(std::move(e), std::move(partition_by), std::nullopt, WindowMapping::GroupsToRows);
}

inline Expression concat_expressions_with_sep(std::vector<Expression> expressions, std::string separator,
                                              bool ignore_nulls) {
    return expr::StringConcat{std::move(expressions), std::move(separator), ignore_nulls};
}
inline Expression coalesce(Expression e, std::vector<Expression> fallbacks) {
    fallbacks.insert(fallbacks.begin(), std::move(e));
    return expr::Coalesce{std::move(fallbacks)};
}

inline Expression aggregate(AggExpression a) { return expr::AggExpression{std::move(a)}; }
inline Expression math_fn(MathFn f) { return expr::MathFn{std::move(f)}; }
inline Expression string_fn(StringFn f) { return expr::StringFn{std::move(f)}; }

inline Expression min(Expression e) { return aggregate(agg::Min{std::move(e), false}); }
inline Expression sum(Expression e) { return aggregate(agg::Sum{std::move(e)}); }
inline Expression mean(Expression e) { return aggregate(agg::Mean{std::move(e)}); }
inline Expression median(Expression e) { return aggregate(agg::Median{std::move(e)}); }
inline Expression n_unique(Expression e) { return aggregate(agg::NUnique{std::move(e)}); }
inline Expression null(Expression e) { return expr::Null{std::move(e)}; }
inline Expression binary(BinaryOperator op, Expression a, Expression b) {
    return expr::BinaryExpression{op, std::move(a), std::move(b)};
}
inline Expression mul(Expression a, Expression b) {
    return binary(BinaryOperator::Multiply, std::move(a), std::move(b));
}
inline Expression rank(Expression e, RankMethod method, bool descending, std::optional<std::uint64_t> seed) {
    return math_fn(math::Rank{std::move(e), RankOptions{method, descending}, seed});
}
// A rank method by its word, the name of EnumNames<RankMethod> in any case
// ("average", "Dense"); nullopt for any other word.
std::optional<RankMethod> rank_method_from_word(std::string_view word);
// The words of the rank methods as messages list them:
// "average, min, max, dense, ordinal, or random".
std::string rank_method_words();

// ---- rule-set builders ------------------------------------------------------------

// The rules built so far, as a persistent list: continuing a builder shares
// the earlier rules instead of copying them, and no builder is ever changed.
class RuleList {
public:
    RuleList() = default;
    RuleList append(Rule rule) const;
    std::size_t size() const noexcept { return last_ ? last_->count : 0; }
    std::vector<Rule> to_vector() const;

private:
    struct Cell final : RcObject {
        Cell(Rule r, Rc<Cell> p, std::size_t n) : rule(std::move(r)), previous(std::move(p)), count(n) {}
        Rule rule;
        Rc<Cell> previous;
        std::size_t count;
    };
    Rc<Cell> last_;
};

struct ThenBuilder;

struct WhenBuilder {
    Condition condition;
    ThenBuilder then(Expression value) const;
};

struct ChainedWhenBuilder {
    RuleList rules;
    Condition condition;
    ThenBuilder then(Expression value) const;
};

struct ThenBuilder {
    RuleList rules;
    ChainedWhenBuilder when(Condition condition) const { return {rules, std::move(condition)}; }
    Expression otherwise(Expression default_value) const {
        return to_expression(RuleSet{rules.to_vector(), std::move(default_value)});
    }
};

inline WhenBuilder when_condition(Condition c) { return {std::move(c)}; }

}  // namespace quelt
