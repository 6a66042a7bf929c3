/*
 * Checks the reference walk over expression, condition and aggregation trees. tree::collect_refs
 * lists every ValueNodeRef in visit order, and tree::rewrite_refs calls a callback on each one in
 * that same order and writes the result back in place. A rewrite works on a copy: the source tree,
 * its JSON and any subtree without a changed reference stay shared with the original, which
 * same_node confirms. refs_of turns collected references into "node/column" strings so
 * expectations read as plain lists. The deep-tree cases finish to_json, collect_refs and
 * rewrite_refs on chains a million levels deep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/expression_helpers.hpp"
#include "core/node.hpp"
#include "core/tree_json.hpp"
#include "core/tree_refs.hpp"

namespace quelt {
namespace {

// An integer literal carries no reference, so walking it yields an empty list.
Expression lit_int(std::int64_t i) { return value(pv::Int{i}); }
// The node is the left-table sentinel, which the left_ref case expects to print as "__LEFT__".
Expression lref(std::string_view c) { return node_ref(ValueNodeRef(left_table_sentinel(), ColumnName(c))); }
// A fully named reference, for aggregation fields that hold a ValueNodeRef directly rather than an
// expression.
ValueNodeRef ref(std::string_view node, std::string_view column) { return {NodeName(node), ColumnName(column)}; }

// "node/column" per reference, in walk order; a plain column is "/column".
template <class T>
std::vector<std::string> refs_of(const T& value) {
    std::vector<std::string> out;
    // References made by col() have an empty node name, so they print as "/column".
    for (const ValueNodeRef& r : tree::collect_refs(value)) out.push_back(r.node().str() + "/" + r.column().str());
    return out;
}

// Points every reference at node "n", keeping its column.
void to_node_n(ValueNodeRef& r) { r.set_node(NodeName("n")); }

using Refs = std::vector<std::string>;

// The label becomes the gtest parameter name through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so it may hold only letters, digits and underscores.
struct WalkCase {
    const char* label;
    Expression expression;
    Refs expected;
};

class ExpressionRefs : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ExpressionRefs, VisitsInJsonOrder) { EXPECT_EQ(refs_of(GetParam().expression), GetParam().expected); }

// Literals, RowNumber and Len yield nothing, and repeats are kept. An absent optional adds
// nothing. Over visits its value, then the partition expressions, then the order expressions, and
// a rule set gives each condition before its branch, with the otherwise branch last.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionRefs,
    ::testing::Values(
        WalkCase{"int_literal", lit_int(1), {}}, WalkCase{"string_literal", lit("amount"), {}},
        WalkCase{"row_number", Expression(expr::RowNumber{0}), {}}, WalkCase{"len", aggregate(agg::Len{}), {}},
        WalkCase{"left_ref", lref("amount"), {"__LEFT__/amount"}},
        WalkCase{
            "same_column_twice", binary(BinaryOperator::Add, col("amount"), col("amount")), {"/amount", "/amount"}},
        WalkCase{"over_without_options", over(col("a"), std::nullopt), {"/a"}},
        WalkCase{"over_with_options",
                 over_with_options(col("a"), std::vector{col("p1"), col("p2")},
                                   std::pair{std::vector{col("o1")}, SortOptions{}}, WindowMapping::Explode),
                 {"/a", "/p1", "/p2", "/o1"}},
        WalkCase{"rule_set",
                 when_condition(cond::Equals{col("status"), lit("active"), false})
                     .then(col("bonus_a"))
                     .when(cond::Greater{col("tier"), lit_int(1)})
                     .then(col("bonus_b"))
                     .otherwise(col("base")),
                 {"/status", "/bonus_a", "/tier", "/bonus_b", "/base"}},
        WalkCase{"replace_n", string_fn(str::ReplaceN{col("s"), col("p"), col("v"), true, 1}), {"/s", "/p", "/v"}},
        WalkCase{
            "nested_conditions",
            to_expression(cond::And{{cond::Not{cond::IsEmpty{col("a")}}, cond::Between{col("b"), col("c"), col("d")}}}),
            {"/a", "/b", "/c", "/d"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Every weighted tag gives the value reference before the weight, whichever node each one names.
TEST(AggregationRefs, WeightedVisitValueThenWeight) {
    using namespace aggregation;
    EXPECT_EQ(refs_of(Aggregation(Single<SumTag>{ref("n", "a")})), (Refs{"n/a"}));
    EXPECT_EQ(refs_of(Aggregation(Weighted<WeightedSumTag>{ref("n", "v"), ref("m", "w")})), (Refs{"n/v", "m/w"}));
    EXPECT_EQ(refs_of(Aggregation(Weighted<WeightedAvgTag>{ref("n", "v"), ref("m", "w")})), (Refs{"n/v", "m/w"}));
    EXPECT_EQ(refs_of(Aggregation(Weighted<WeightedMedianTag>{ref("n", "v"), ref("m", "w")})), (Refs{"n/v", "m/w"}));
}

TEST(RewriteRefs, PointsPlainAndSentinelRefsAtTheNode) {
    // One plain reference with an empty node and one sentinel reference: to_node_n must retarget
    // both.
    Expression original = binary(BinaryOperator::Add, col("amount"), lref("amount"));
    std::string before = tree::to_json(original);
    // The rewrite runs on a copy; the last two checks show that the original's references and its
    // JSON text are unchanged.
    Expression rewritten = original;
    tree::rewrite_refs(rewritten, to_node_n);
    EXPECT_EQ(refs_of(rewritten), (Refs{"n/amount", "n/amount"}));
    EXPECT_EQ(refs_of(original), (Refs{"/amount", "__LEFT__/amount"}));
    EXPECT_EQ(tree::to_json(original), before);
}

// Each reference goes back to the place it was visited at.
TEST(RewriteRefs, PutsEachReferenceBackInPlace) {
    int counter = 0;
    // Names handed out in call order (n0, n1, …) show both the visit order and that each result
    // lands on the reference it came from.
    auto number = [&](ValueNodeRef& r) { r.set_node(NodeName(std::string("n").append(std::to_string(counter++)))); };

    Expression e =
        when_condition(cond::Less{col("a"), col("b")})
            .then(coalesce(col("c"), {col("d")}))
            .otherwise(over_with_options(col("e"), std::vector{col("f")},
                                         std::pair{std::vector{col("g")}, SortOptions{}}, WindowMapping::GroupsToRows));
    tree::rewrite_refs(e, number);
    // a and b come from the Less condition, c and d from the coalesce branch, and e, f, g from the
    // window's value, partition and order.
    EXPECT_EQ(refs_of(e), (Refs{"n0/a", "n1/b", "n2/c", "n3/d", "n4/e", "n5/f", "n6/g"}));

    // Reset so the aggregation's numbering starts again at n0.
    counter = 0;
    // Both fields name node "x"; only their position decides which one gets n0.
    Aggregation weighted = aggregation::Weighted<aggregation::WeightedAvgTag>{ref("x", "v"), ref("x", "w")};
    tree::rewrite_refs(weighted, number);
    EXPECT_EQ(refs_of(weighted), (Refs{"n0/v", "n1/w"}));
}

TEST(RewriteRefs, SharesUnchangedSubtrees) {
    Expression two = lit_int(2);
    Expression left = mul(col("a"), two);
    Expression right = mul(col("b"), lit_int(3));
    Expression root = binary(BinaryOperator::Add, left, right);

    // Only the reference to "a" changes, so only the path down to it should be copied.
    Expression rewritten = root;
    tree::rewrite_refs(rewritten, [](ValueNodeRef& r) {
        if (r.column().view() == "a") r.set_node(NodeName("n"));
    });
    // The root is a sum of two products; the left product is the one holding the changed "a".
    const auto& sum = std::get<expr::BinaryExpression>(rewritten.node().value);
    const auto& product = std::get<expr::BinaryExpression>(sum.left.node().value);
    EXPECT_FALSE(rewritten.same_node(root));
    EXPECT_FALSE(sum.left.same_node(left));
    // The literal beside the changed reference is still the original node; only its parent was
    // rebuilt.
    EXPECT_TRUE(product.right.same_node(two));
    EXPECT_TRUE(sum.right.same_node(right));
    EXPECT_EQ(refs_of(rewritten), (Refs{"n/a", "/b"}));
    EXPECT_EQ(refs_of(root), (Refs{"/a", "/b"}));

    Expression untouched = root;
    // A callback that changes nothing leaves the copy holding the very same root node.
    tree::rewrite_refs(untouched, [](ValueNodeRef&) {});
    EXPECT_TRUE(untouched.same_node(root));
}

// Writing, walking, rewriting and freeing use no stack per level.
constexpr std::size_t kLevels = 1'000'000;

// Left-deep chain: each level puts the previous chain on the left and a fresh col("x") on the
// right.
TEST(DeepTrees, MillionLevelExpressionChain) {
    Expression chain = col("x");
    for (std::size_t i = 0; i < kLevels; ++i) chain = binary(BinaryOperator::Add, chain, col("x"));

    const std::string open = R"({"BinaryExpression":{"operator":"Add","left":)";
    const std::string leaf = R"({"Value":{"Node":"x"}})";
    const std::string close = R"(,"right":{"Value":{"Node":"x"}}}})";
    std::string text = tree::to_json(chain);
    // Each level adds one opening prefix and one closing suffix, and the single innermost leaf
    // appears once. With one level that is open + leaf + close.
    EXPECT_EQ(text.size(), kLevels * (open.size() + close.size()) + leaf.size());
    EXPECT_TRUE(text.starts_with(open + open));
    // The innermost leaf starts right after the kLevels opening prefixes.
    EXPECT_EQ(text.compare(kLevels * open.size(), leaf.size(), leaf), 0);
    EXPECT_TRUE(text.ends_with(close + close));

    // One right-hand leaf per level plus the innermost left leaf.
    EXPECT_EQ(tree::collect_refs(chain).size(), kLevels + 1);

    Expression rewritten = chain;
    tree::rewrite_refs(rewritten, to_node_n);
    std::vector<ValueNodeRef> refs = tree::collect_refs(rewritten);
    EXPECT_EQ(refs.size(), kLevels + 1);
    EXPECT_TRUE(std::all_of(refs.begin(), refs.end(), [](const ValueNodeRef& r) { return r.node().view() == "n"; }));
    // The original's first reference still has an empty node, so the rewrite reached only the
    // copy.
    EXPECT_TRUE(tree::collect_refs(chain).front().node().empty());
}

// Each negate wraps the previous condition, giving a million nested Not nodes over a single
// IsEmpty.
TEST(DeepTrees, MillionLevelNotChain) {
    Condition chain = cond::IsEmpty{col("x")};
    for (std::size_t i = 0; i < kLevels; ++i) chain = negate(chain);

    std::string expected;
    for (std::size_t i = 0; i < kLevels; ++i) expected += R"({"Not":)";
    expected += R"({"IsEmpty":{"Value":{"Node":"x"}}})";
    expected.append(kLevels, '}');
    // The comparison is done with == inside EXPECT_TRUE, so a failure prints no multi-megabyte
    // strings.
    EXPECT_TRUE(tree::to_json(chain) == expected);

    Condition rewritten = chain;
    tree::rewrite_refs(rewritten, to_node_n);
    EXPECT_EQ(refs_of(rewritten), (Refs{"n/x"}));
    EXPECT_EQ(refs_of(chain), (Refs{"/x"}));
}

}  // namespace
}  // namespace quelt
