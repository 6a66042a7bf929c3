// The expression model: a typed expression tree, the boolean conditions
// used in it and the first-match rule sets built from them.
//
// Expression and Condition are handles to immutable, shared nodes: copying
// one is O(1) and a parent shares its children with every other tree that
// uses them.  Values never change after construction; the reference
// rewriting walks build new nodes along the paths they change.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/data_type.hpp"
#include "core/date.hpp"
#include "core/rc.hpp"
#include "core/shape.hpp"
#include "core/value_node_ref.hpp"

namespace quelt {

// Declared ahead because Handle needs the node types, while the nodes hold variants of
// alternatives that themselves contain Handles.
struct ExpressionNode;
struct ConditionNode;

// A handle to one immutable, shared node of an expression or condition tree.
// A handle is never null: a default-made one shares a process-wide default
// node (the null literal for expressions, `True` for conditions), which the
// JSON reader overwrites and which a value left unset writes as itself.
template <class NodeT>
class Handle {
public:
    // Shares the existing default node. Only the first call to default_node allocates anything.
    Handle() : node_(NodeT::default_node()) {}
    // Builds a node from one of the node's variant alternatives.
    template <Described Alternative>
    Handle(Alternative alternative);
    // The non-null rule is checked only by assert, so in builds with NDEBUG set it rests on the
    // caller.
    explicit Handle(Rc<NodeT> node) noexcept : node_(std::move(node)) { assert(node_); }

    const NodeT& node() const noexcept {
        assert(node_);
        return *node_;
    }
    const Rc<NodeT>& handle() const noexcept { return node_; }
    // Compares node identity, not contents: two literals built separately with equal values are
    // not the same node.
    bool same_node(const Handle& other) const noexcept { return node_ == other.node_; }
    // The nodes of the tree, shared subtrees counted at each use: how many a
    // walk of it visits (saturating, see NodeT::size).
    std::size_t tree_size() const noexcept { return node().size; }

private:
    Rc<NodeT> node_;
};

using Expression = Handle<ExpressionNode>;
using Condition = Handle<ConditionNode>;

// ---- small enumerations and records -----------------------------------------

enum class BinaryOperator : std::uint8_t { Add, Subtract, Multiply, Divide };
// Each EnumNames array below lists its names in enumerator order, and a value's index is its
// name's position. Reordering either the enum or its array changes the written names.
enum class RankMethod : std::uint8_t { Average, Min, Max, Dense, Ordinal, Random };
enum class RoundMode : std::uint8_t { HalfAwayFromZero, HalfToEven };
enum class WindowMapping : std::uint8_t { GroupsToRows, Explode };

template <>
struct EnumNames<BinaryOperator> {
    static constexpr auto names = std::to_array<std::string_view>({"Add", "Subtract", "Multiply", "Divide"});
};
template <>
struct EnumNames<RankMethod> {
    static constexpr auto names =
        std::to_array<std::string_view>({"Average", "Min", "Max", "Dense", "Ordinal", "Random"});
};
template <>
struct EnumNames<RoundMode> {
    static constexpr auto names = std::to_array<std::string_view>({"HalfAwayFromZero", "HalfToEven"});
};
template <>
struct EnumNames<WindowMapping> {
    static constexpr auto names = std::to_array<std::string_view>({"GroupsToRows", "Explode"});
};
// Reuses the arrays from data_type.hpp, so name_of and EnumNames agree on the spelling.
template <>
struct EnumNames<DataType> {
    static constexpr auto names = kDataTypeNames;
};
template <>
struct EnumNames<JoinMode> {
    static constexpr auto names = kJoinModeNames;
};

// Each entry in field_names matches the field in the same position in QUELT_FIELDS; the two lists
// must change together.
struct RankOptions {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"method", "descending"});
    RankMethod method = RankMethod::Average;
    bool descending = false;
    QUELT_FIELDS(method, descending)
};

struct SortOptions {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"descending", "nulls_last", "maintain_order"});
    bool descending = false;
    bool nulls_last = false;
    bool maintain_order = false;
    QUELT_FIELDS(descending, nulls_last, maintain_order)
};

// ---- alternatives ----------------------------------------------------------

// A one-operand alternative named by Tag.
template <class Tag>
struct Unary {
    // Taking the name from Tag makes each QUELT_UNARY a distinct type even though they share one
    // layout. std::variant needs distinct alternatives, and the name tells them apart in text.
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Newtype;
    Expression input;
    QUELT_FIELDS(input)
};

// Defines Name##Tag in the enclosing namespace and an alias to it, so the same name can be reused
// across math, agg, str and expr.
#define QUELT_UNARY(Name)                               \
    struct Name##Tag {                                  \
        static constexpr std::string_view name = #Name; \
    };                                                  \
    using Name = Unary<Name##Tag>

namespace math {
QUELT_UNARY(Abs);
QUELT_UNARY(NaturalLog);
QUELT_UNARY(Exp);
// Log's base is a plain double and has no child node, while Pow's power is an Expression whose
// size counts.
struct Log {
    static constexpr std::string_view name = "Log";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "base"});
    Expression input;
    double base;
    QUELT_FIELDS(input, base)
};
struct Pow {
    static constexpr std::string_view name = "Pow";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "power"});
    Expression input;
    Expression power;
    QUELT_FIELDS(input, power)
};
QUELT_UNARY(Sqrt);
QUELT_UNARY(Sin);
QUELT_UNARY(Cos);
QUELT_UNARY(Tan);
QUELT_UNARY(ArcSin);
QUELT_UNARY(ArcCos);
QUELT_UNARY(ArcTan);
// Only `input` holds a child node. rank_options and seed add nothing to the tree size.
struct Rank {
    static constexpr std::string_view name = "Rank";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "rank_options", "seed"});
    Expression input;
    RankOptions rank_options;
    std::optional<std::uint64_t> seed;
    QUELT_FIELDS(input, rank_options, seed)
};
}  // namespace math

using MathFn = std::variant<math::Abs, math::NaturalLog, math::Exp, math::Log, math::Pow, math::Sqrt, math::Sin,
                            math::Cos, math::Tan, math::ArcSin, math::ArcCos, math::ArcTan, math::Rank>;

namespace agg {
// Min and Max share this layout and differ only in their Tag.
template <class Tag>
struct Extremum {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "propagate_nans"});
    Expression input;
    bool propagate_nans = false;
    QUELT_FIELDS(input, propagate_nans)
};
struct MinTag {
    static constexpr std::string_view name = "Min";
};
struct MaxTag {
    static constexpr std::string_view name = "Max";
};
using Min = Extremum<MinTag>;
using Max = Extremum<MaxTag>;
QUELT_UNARY(First);
QUELT_UNARY(Last);
QUELT_UNARY(Sum);
QUELT_UNARY(Product);
// A Tuple shape with no field_names: its fields are known by position.
struct Count {
    static constexpr std::string_view name = "Count";
    static constexpr Shape shape = Shape::Tuple;
    Expression input;
    bool flag = false;
    QUELT_FIELDS(input, flag)
};
QUELT_UNARY(Mean);
QUELT_UNARY(Median);
// ddof defaults to 1 for both StandardDeviation and Variance.
template <class Tag>
struct Spread {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Tuple;
    Expression input;
    std::uint8_t ddof = 1;
    QUELT_FIELDS(input, ddof)
};
struct StandardDeviationTag {
    static constexpr std::string_view name = "StandardDeviation";
};
struct VarianceTag {
    static constexpr std::string_view name = "Variance";
};
using StandardDeviation = Spread<StandardDeviationTag>;
using Variance = Spread<VarianceTag>;
// Has no fields, so a Len node always has size 1.
struct Len {
    static constexpr std::string_view name = "Len";
    static constexpr Shape shape = Shape::Unit;
};
QUELT_UNARY(NUnique);
}  // namespace agg

using AggExpression =
    std::variant<agg::Min, agg::Max, agg::First, agg::Last, agg::Sum, agg::Product, agg::Count, agg::Mean, agg::Median,
                 agg::StandardDeviation, agg::Variance, agg::Len, agg::NUnique>;

namespace str {
// The second field name comes from Tag::operand: "len" for Zfill and "prefix" for StripPrefix. The
// member itself is always called `operand`.
template <class Tag>
struct WithOperand {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", Tag::operand});
    Expression input;
    Expression operand;
    QUELT_FIELDS(input, operand)
};
#define QUELT_STRING_FN(Name, Operand)                        \
    struct Name##Tag {                                        \
        static constexpr std::string_view name = #Name;       \
        static constexpr std::string_view operand = #Operand; \
    };                                                        \
    using Name = WithOperand<Name##Tag>
QUELT_STRING_FN(Zfill, len);
QUELT_UNARY(Uppercase);
QUELT_UNARY(Lowercase);
// pattern and value are child expressions that count toward the size. `n` is optional and may be
// left unset.
struct ReplaceN {
    static constexpr std::string_view name = "ReplaceN";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "pattern", "value", "literal", "n"});
    Expression input;
    Expression pattern;
    Expression value;
    bool literal = false;
    std::optional<std::int64_t> n;
    QUELT_FIELDS(input, pattern, value, literal, n)
};
QUELT_STRING_FN(StripChars, chars);
QUELT_STRING_FN(StripCharsEnd, chars);
QUELT_STRING_FN(StripCharsStart, chars);
QUELT_STRING_FN(StripPrefix, prefix);
QUELT_STRING_FN(StripSuffix, suffix);
#undef QUELT_STRING_FN
}  // namespace str

using StringFn = std::variant<str::Zfill, str::Uppercase, str::Lowercase, str::ReplaceN, str::StripChars,
                              str::StripCharsEnd, str::StripCharsStart, str::StripPrefix, str::StripSuffix>;

namespace pv {
// A literal leaf. Null carries a DataType, so a null literal is typed; the default Expression uses
// the Null of type String.
template <class Tag, class T>
struct Literal {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Newtype;
    T value;
    QUELT_FIELDS(value)
};
#define QUELT_LITERAL(Name, Type)                       \
    struct Name##Tag {                                  \
        static constexpr std::string_view name = #Name; \
    };                                                  \
    using Name = Literal<Name##Tag, Type>
QUELT_LITERAL(Null, DataType);
QUELT_LITERAL(Bool, bool);
QUELT_LITERAL(Int, std::int64_t);
QUELT_LITERAL(Dec, double);
QUELT_LITERAL(String, std::string);
QUELT_LITERAL(Date, ::quelt::Date);
QUELT_LITERAL(DateTime, ::quelt::DateTime);
// Holds a ValueNodeRef rather than a child Expression.
QUELT_LITERAL(Node, ValueNodeRef);
#undef QUELT_LITERAL
}  // namespace pv

using PredicateValue = std::variant<pv::Null, pv::Bool, pv::Int, pv::Dec, pv::String, pv::Date, pv::DateTime, pv::Node>;

// condition and on_match are both child nodes. priority is optional.
struct Rule {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"condition", "on_match", "priority"});
    Condition condition;
    Expression on_match;
    std::optional<std::int32_t> priority;
    QUELT_FIELDS(condition, on_match, priority)
};

// The member is default_value but its listed name is "default", because `default` is a C++
// keyword.
struct RuleSet {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"rules", "default"});
    std::vector<Rule> rules;
    Expression default_value;
    QUELT_FIELDS(rules, default_value)
};

namespace expr {
struct StringConcat {
    static constexpr std::string_view name = "StringConcat";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"expressions", "separator", "ignore_nulls"});
    // Only `expressions` holds child nodes. The separator is a plain string.
    std::vector<Expression> expressions;
    std::string separator;
    bool ignore_nulls = false;
    QUELT_FIELDS(expressions, separator, ignore_nulls)
};
struct Coalesce {
    static constexpr std::string_view name = "Coalesce";
    static constexpr Shape shape = Shape::Newtype;
    std::vector<Expression> expressions;
    QUELT_FIELDS(expressions)
};
QUELT_UNARY(Null);
// The member `op` is listed as "operator", because `operator` is a C++ keyword.
struct BinaryExpression {
    static constexpr std::string_view name = "BinaryExpression";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"operator", "left", "right"});
    BinaryOperator op;
    Expression left;
    Expression right;
    QUELT_FIELDS(op, left, right)
};
// Gives each nested variant, plus RuleSet and Condition, its own named alternative in
// ExpressionVariant. The distinct tags keep two Wraps of the same T apart.
template <class Tag, class T>
struct Wrap {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Newtype;
    T value;
    QUELT_FIELDS(value)
};
#define QUELT_WRAP(Name, Type)                          \
    struct Name##Tag {                                  \
        static constexpr std::string_view name = #Name; \
    };                                                  \
    using Name = Wrap<Name##Tag, Type>
QUELT_WRAP(MathFn, ::quelt::MathFn);
QUELT_WRAP(AggExpression, ::quelt::AggExpression);
QUELT_WRAP(Value, PredicateValue);
QUELT_WRAP(RuleSet, ::quelt::RuleSet);
// The wrapper that to_condition unwraps and to_expression(Condition) builds.
QUELT_WRAP(Condition, ::quelt::Condition);
QUELT_WRAP(StringFn, ::quelt::StringFn);
#undef QUELT_WRAP
struct Round {
    static constexpr std::string_view name = "Round";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "decimals", "round_mode"});
    Expression input;
    std::uint32_t decimals = 0;
    RoundMode round_mode = RoundMode::HalfAwayFromZero;
    QUELT_FIELDS(input, decimals, round_mode)
};
// Has no input expression, so its node size is always 1.
struct RowNumber {
    static constexpr std::string_view name = "RowNumber";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"offset"});
    std::int64_t offset = 0;
    QUELT_FIELDS(offset)
};
struct Sort {
    static constexpr std::string_view name = "Sort";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names = std::to_array<std::string_view>({"input", "sort_options"});
    Expression input;
    SortOptions sort_options;
    QUELT_FIELDS(input, sort_options)
};
// children_size walks the optional vector and the optional pair, counting only the Expressions
// inside them. SortOptions and the mapping add nothing.
struct Over {
    static constexpr std::string_view name = "Over";
    static constexpr Shape shape = Shape::Struct;
    static constexpr auto field_names =
        std::to_array<std::string_view>({"input", "partition_by", "order_by", "options"});
    Expression input;
    std::optional<std::vector<Expression>> partition_by;
    std::optional<std::pair<std::vector<Expression>, SortOptions>> order_by;
    WindowMapping options = WindowMapping::GroupsToRows;
    QUELT_FIELDS(input, partition_by, order_by, options)
};
}  // namespace expr

#undef QUELT_UNARY

using ExpressionVariant = std::variant<expr::StringConcat, expr::Coalesce, expr::Null, expr::BinaryExpression,
                                       expr::MathFn, expr::AggExpression, expr::Value, expr::Round, expr::RowNumber,
                                       expr::Sort, expr::Over, expr::RuleSet, expr::Condition, expr::StringFn>;

namespace cond {
// A positional Tuple of two child expressions, shared by the four ordering tests.
template <class Tag>
struct Compare {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Tuple;
    Expression left;
    Expression right;
    QUELT_FIELDS(left, right)
};
#define QUELT_TAG(Name)                                 \
    struct Name##Tag {                                  \
        static constexpr std::string_view name = #Name; \
    }
QUELT_TAG(Less);
QUELT_TAG(LessOrEqual);
QUELT_TAG(Greater);
QUELT_TAG(GreaterOrEqual);
QUELT_TAG(StartsWith);
QUELT_TAG(EndsWith);
QUELT_TAG(Contains);
QUELT_TAG(And);
QUELT_TAG(Or);
#undef QUELT_TAG
// Separate from Compare because it carries a third field, `flag`. to_condition builds one with
// flag false.
struct Equals {
    static constexpr std::string_view name = "Equals";
    static constexpr Shape shape = Shape::Tuple;
    Expression left;
    Expression right;
    bool flag = false;
    QUELT_FIELDS(left, right, flag)
};
using Less = Compare<LessTag>;
using LessOrEqual = Compare<LessOrEqualTag>;
using Greater = Compare<GreaterTag>;
using GreaterOrEqual = Compare<GreaterOrEqualTag>;
struct Between {
    static constexpr std::string_view name = "Between";
    static constexpr Shape shape = Shape::Tuple;
    Expression value;
    Expression low;
    Expression high;
    QUELT_FIELDS(value, low, high)
};
// `text` is a literal std::string, not an Expression, so only `input` counts toward the size.
template <class Tag>
struct TextTest {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Tuple;
    Expression input;
    std::string text;
    bool flag = false;
    QUELT_FIELDS(input, text, flag)
};
using StartsWith = TextTest<StartsWithTag>;
using EndsWith = TextTest<EndsWithTag>;
using Contains = TextTest<ContainsTag>;
struct IsEmpty {
    static constexpr std::string_view name = "IsEmpty";
    static constexpr Shape shape = Shape::Newtype;
    Expression input;
    QUELT_FIELDS(input)
};
struct True {
    static constexpr std::string_view name = "True";
    static constexpr Shape shape = Shape::Unit;
};
struct False {
    static constexpr std::string_view name = "False";
    static constexpr Shape shape = Shape::Unit;
};
// Shared by And and Or. The vector may be empty, and each Condition in it adds its size.
template <class Tag>
struct Connective {
    static constexpr std::string_view name = Tag::name;
    static constexpr Shape shape = Shape::Newtype;
    std::vector<Condition> conditions;
    QUELT_FIELDS(conditions)
};
using And = Connective<AndTag>;
using Or = Connective<OrTag>;
struct Not {
    static constexpr std::string_view name = "Not";
    static constexpr Shape shape = Shape::Newtype;
    Condition inner;
    QUELT_FIELDS(inner)
};
}  // namespace cond

using ConditionVariant = std::variant<cond::Equals, cond::Less, cond::LessOrEqual, cond::Greater, cond::GreaterOrEqual,
                                      cond::Between, cond::StartsWith, cond::EndsWith, cond::Contains, cond::IsEmpty,
                                      cond::True, cond::False, cond::And, cond::Or, cond::Not>;

// ---- nodes ---------------------------------------------------------------------

// Each node records the size of its tree when it is made: itself plus the
// sizes of its expression and condition children, added with
// saturating_add.  A tree that shares its subtrees may describe far more
// nodes than it holds (e = e + e, forty times over, is 2^41 - 1 nodes in 41);
// walks compare the size with their limit before they start.
struct ExpressionNode final : RcObject {
    using Variant = ExpressionVariant;
    // Computes `size` once, from the alternative passed in.
    explicit ExpressionNode(ExpressionVariant v);
    // The node of a default-made Expression: the null literal of type String.
    static Rc<ExpressionNode> default_node();
    ExpressionVariant value;
    // Const, so the size recorded at construction can never drift from the tree it describes.
    const std::size_t size;
};

struct ConditionNode final : RcObject {
    using Variant = ConditionVariant;
    explicit ConditionNode(ConditionVariant v);
    // The node of a default-made Condition: `True`.
    static Rc<ConditionNode> default_node();
    ConditionVariant value;
    const std::size_t size;
};

// Implicit, so any alternative converts straight into an Expression or Condition, as to_expression
// relies on. Each conversion allocates a fresh node.
template <class NodeT>
template <Described Alternative>
Handle<NodeT>::Handle(Alternative alternative)
    : node_(Rc<NodeT>::make(typename NodeT::Variant(std::move(alternative)))) {}

// ---- conversions (the expression <-> condition bridge) ----------------------

// A Condition-valued expression gives its condition; any other expression e
// gives Equals(e, true).
Condition to_condition(const Expression& e);
// Always wraps the condition in a new expr::Condition node.
Expression to_expression(Condition c);
// Always wraps the rule set in a new expr::RuleSet node.
Expression to_expression(RuleSet rs);
Condition negate(Condition c);

}  // namespace quelt
