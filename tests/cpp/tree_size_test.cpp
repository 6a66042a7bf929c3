/*
 * Tests the node count that each expression and condition records (tree_size) and the walk limit
 * built on it. doubled reuses one child on both sides, so the counted size doubles each step while
 * memory grows by one node. sized packs such trees under a Coalesce to reach an exact count. The
 * tests check tree_size against the nodes a tree::drive walk enters, and show that it saturates at
 * the largest size_t instead of wrapping. drive, check_walk_size, to_json, rewrite_refs and
 * TableBuilder all throw LimitExceeded before doing any work on a tree over kMaxWalkedNodes.
 * tree::same on shared trees is checked last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/expression_helpers.hpp"
#include "core/naming.hpp"
#include "core/table_builder.hpp"
#include "core/tree_json.hpp"
#include "core/tree_refs.hpp"
#include "core/tree_same.hpp"

namespace quelt {
namespace {

// The value tree_size reports once a count no longer fits.
constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

Expression lit_int(std::int64_t i) { return value(pv::Int{i}); }

// col("a") added to itself `times` times over: 2^(times+1) - 1 nodes held in times + 1.
Expression doubled(int times) {
    Expression e = col("a");
    // Size s becomes 2s + 1 each step: 1, 3, 7, 15, …
    for (int i = 0; i < times; ++i) e = binary(BinaryOperator::Add, e, e);
    return e;
}

// A tree of exactly `n` nodes (n >= 2): a Coalesce of doubled trees.
Expression sized(std::size_t n) {
    std::vector<Expression> children;
    // Greedy packing of the n - 1 nodes below the Coalesce. The while loop raises times as long as
    // the next larger doubled tree, of size (4 << times) - 1, still fits. Then doubled(times), of
    // size (2 << times) - 1, is taken. For n = 10: remaining 9 takes a 7, then 1, then 1, so 1 + 7
    // + 1 + 1 = 10.
    for (std::size_t remaining = n - 1; remaining > 0;) {
        int times = 0;
        while ((std::size_t{4} << times) - 1 <= remaining) ++times;
        children.push_back(doubled(times));
        remaining -= (std::size_t{2} << times) - 1;
    }
    // n >= 2 guarantees at least one child, so front() has an element.
    Expression first = children.front();
    children.erase(children.begin());
    return coalesce(first, std::move(children));
}

// Counts the nodes a walk enters.
struct CountingSink {
    // Counts enter calls for both node kinds; tokens are ignored.
    std::size_t entered = 0;
    void enter(const ExpressionNode&) { ++entered; }
    void enter(const ConditionNode&) { ++entered; }
    void token(const tree::Op&) {}
};

template <class T>
std::size_t walked(const T& value) {
    CountingSink sink;
    tree::drive(value, sink);
    return sink.entered;
}

struct SizeCase {
    const char* label;
    Expression expression;
    std::size_t size;
};

class TreeSize : public ::testing::TestWithParam<SizeCase> {};

// The size a node records is what a walk of it visits.
TEST_P(TreeSize, IsTheNodesAWalkVisits) {
    EXPECT_EQ(GetParam().expression.tree_size(), GetParam().size);
    EXPECT_EQ(walked(GetParam().expression), GetParam().size);
}

// One object used as both operands: its three nodes count twice, plus the Multiply, giving 7.
Expression shared = binary(BinaryOperator::Add, col("a"), lit_int(1));

// Sort options and absent optionals add no nodes. over_with_options counts Over plus a, p, o1 and
// o2. conditions_inside counts the wrapper, And, Not, IsEmpty, a and True.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeSize,
    ::testing::Values(
        SizeCase{"literal", lit_int(1), 1}, SizeCase{"default_made", Expression(), 1},
        SizeCase{"binary", binary(BinaryOperator::Add, col("a"), col("b")), 3},
        SizeCase{"shared_child_counted_at_each_use", binary(BinaryOperator::Multiply, shared, shared), 7},
        SizeCase{"unit_alternative", aggregate(agg::Len{}), 1},
        SizeCase{"vector_of_children", coalesce(col("a"), {col("b"), col("c")}), 4},
        SizeCase{
            "optional_and_pair_children",
            over_with_options(col("a"), std::vector{col("p")},
                              std::pair{std::vector{col("o1"), col("o2")}, SortOptions{}}, WindowMapping::GroupsToRows),
            5},
        SizeCase{"absent_optionals", over(col("a"), std::nullopt), 2},
        // RuleSet node, Equals condition with its two sides, the match and the default.
        SizeCase{"rule_set", when_condition(cond::Equals{col("s"), lit("x"), false}).then(col("a")).otherwise(col("b")),
                 6},
        SizeCase{"conditions_inside", to_expression(cond::And{{cond::Not{cond::IsEmpty{col("a")}}, cond::True{}}}), 6},
        SizeCase{"doubled_ten_times", doubled(10), 2047}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(TreeSize, SizedTreesHaveTheirSize) {
    // Covers the smallest size, one odd size and a size needing several children.
    for (std::size_t n : {2u, 3u, 10u, 1000u}) EXPECT_EQ(sized(n).tree_size(), n);
    EXPECT_EQ(walked(sized(1000)), 1000u);
}

TEST(TreeSize, ConditionsKnowTheirSize) {
    // Or, Less with a and b, Not and True make six.
    Condition c = cond::Or{{cond::Less{col("a"), col("b")}, negate(cond::True{})}};
    EXPECT_EQ(c.tree_size(), 6u);
    EXPECT_EQ(walked(c), 6u);
}

TEST(TreeSize, SharedTreesFarLargerThanMemory) {
    struct Case {
        const char* label;
        Expression expression;
        std::size_t size;
    };
    // doubled(62) has 2^63 - 1 nodes; adding b and the Add node gives 2^63 + 1.
    Expression wide = binary(BinaryOperator::Add, doubled(62), col("b"));  // 2^63 + 1
    Case cases[] = {
        {"2^41 - 1 nodes in 41", doubled(40), (std::size_t{1} << 41) - 1},
        {"2^64 - 1 nodes, the largest that fits", doubled(63), kSaturated},
        // 2^64 + 3 would wrap around to 3: it saturates instead.
        {"beyond the machine word", binary(BinaryOperator::Add, wide, wide), kSaturated},
        {"saturated trees stay saturated", binary(BinaryOperator::Add, doubled(70), col("c")), kSaturated},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expression.tree_size(), c.size) << c.label;
}

// A sink that must never be reached.
struct UnreachedSink {
    void enter(const ExpressionNode&) { ADD_FAILURE() << "a node was walked"; }
    void enter(const ConditionNode&) { ADD_FAILURE() << "a node was walked"; }
    void token(const tree::Op&) { ADD_FAILURE() << "a token was written"; }
};

// The pair of halves totals 2 × 67,108,863 + 1 = 134,217,727 nodes.
TEST(WalkLimit, RefusesBeforeWalking) {
    struct Case {
        const char* label;
        Expression expression;
        bool refused;
    };
    // Two children under the limit each: their sum is over it.
    Expression half = doubled(25);  // 67,108,863 nodes
    Case cases[] = {
        {"2^41 nodes", doubled(40), true},
        {"saturated", doubled(70), true},
        {"children adding up past the limit", binary(BinaryOperator::Add, half, half), true},
        {"one over the limit", sized(kMaxWalkedNodes + 1), true},
        {"exactly the limit", sized(kMaxWalkedNodes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.refused) {
            // Any enter or token call fails the test, so these cases prove the refusal comes
            // before the walk starts.
            UnreachedSink sink;
            EXPECT_THROW(tree::drive(c.expression, sink), LimitExceeded);
            EXPECT_THROW(tree::check_walk_size(c.expression), LimitExceeded);
        } else {
            EXPECT_NO_THROW(tree::check_walk_size(c.expression));
        }
    }
}

TEST(WalkLimit, CountsEveryTreeOfTheRoot) {
    Expression half = doubled(25);
    // Each operation alone is under the limit; the limit counts all trees of the table together.
    Table table{{}, {op::WithColumns{{{ColumnName("x"), half}}}, op::Filter{to_condition(half)}}};
    UnreachedSink sink;
    EXPECT_THROW(tree::drive(table, sink), LimitExceeded);
    // With one half left, the table passes the check.
    table.table_operations.pop_back();
    EXPECT_NO_THROW(tree::check_walk_size(table));
}

TEST(WalkLimit, WritingAndRewritingRefuseAndChangeNothing) {
    Expression huge = doubled(40);
    EXPECT_THROW(tree::to_json(huge), LimitExceeded);
    Expression rewritten = huge;
    EXPECT_THROW(tree::rewrite_refs(rewritten, [](ValueNodeRef& r) { r.set_node(NodeName("n")); }), LimitExceeded);
    // The refused rewrite leaves the copy still sharing huge's node.
    EXPECT_TRUE(rewritten.same_node(huge));
}

// Building merges two readers of one column and so rewrites every tree: a
// tree too large for that is refused before the builder changes.
TEST(WalkLimit, BuildRefusesBeforeChangingTheBuilder) {
    // Both readers yield column "c" from the same view, so building has to merge them.
    auto reader = [](const char* name) {
        SqlValueNode record{"x", DataViewName("v"), DataType::Int, ColumnName("c")};
        return into_node(std::move(record), NodeName(name));
    };
    TableBuilder t({reader("first"), reader("second")}, Table{}, NodeName("t"));
    t.with_column_in_place("small", col("c"));
    t.with_column_in_place("huge", doubled(40));
    const std::size_t operations = t.table().table_operations.size();
    // build runs on a copy; the moved-from t is checked below to show the refusal left it whole.
    EXPECT_THROW((void)TableBuilder(t).build(), LimitExceeded);
    EXPECT_THROW(std::move(t).emit_nodes(), LimitExceeded);
    // A refused emission leaves the builder as it was, so `t` is read after the move.
    EXPECT_EQ(t.nodes().size(), 2u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(t.table().table_operations.size(), operations);
    EXPECT_EQ(t.name().view(), "t");
}

TEST(Same, SharedTreesAreComparedByTheirDistinctNodes) {
    // Two trees of 2^61 - 1 nodes each, built apart: equal, found in 60 steps.
    EXPECT_TRUE(tree::same(doubled(60), doubled(60)));
    Expression different = col("b");
    for (int i = 0; i < 60; ++i) different = binary(BinaryOperator::Add, different, different);
    EXPECT_FALSE(tree::same(doubled(60), different));
    // 2^61 - 1 nodes against 2^60 - 1 nodes: the sizes differ.
    EXPECT_FALSE(tree::same(doubled(60), doubled(59)));
    // Int 1 and Dec 1.0 differ in type even though the number is equal.
    EXPECT_FALSE(tree::same(lit_int(1), value(pv::Dec{1.0})));
    EXPECT_TRUE(tree::same(value(pv::Dec{0.0}), value(pv::Dec{0.0})));
    EXPECT_FALSE(tree::same(value(pv::Dec{0.0}), value(pv::Dec{-0.0})));  // written as 0.0 and -0.0
}

}  // namespace
}  // namespace quelt
