/*
 * Checks the exact JSON text that tree::to_json writes for expressions, conditions and rule sets.
 * It covers a few worked trees, one parameterized case per expression form, condition conversion,
 * rule-set builders, pretty output and very deep trees. Each expected string is compared whole, so
 * any change in member order, naming, spacing or number format fails a case. The small lit_* and
 * lref helpers build the leaves the cases share, and kA is the written form of col("a"), spliced
 * into larger expected strings. The deep-tree test runs two writing paths, write_json and drive
 * through a JsonSink, and requires equal text in both styles.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/expression_helpers.hpp"
#include "core/tree_json.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::concat_with_sep;

using tree::to_json;

// Wraps the integer in a pv::Int literal, which the cases expect to appear as {"Value":{"Int":n}}.
Expression lit_int(std::int64_t i) { return value(pv::Int{i}); }
Expression lit_str(std::string s) { return value(pv::String{std::move(s)}); }
// A Dec literal. The cases show that 2.0 keeps its fractional part when written and that NaN is
// written as null.
Expression lit_dec(double d) { return value(pv::Dec{d}); }
// The reference's node is left_table_sentinel(), so the left_ref case expects a two-element array
// of the sentinel name and the column. A col reference is written as a bare column string instead.
Expression lref(std::string_view c) { return node_ref(ValueNodeRef(left_table_sentinel(), ColumnName(c))); }

// The written form of col("a"). Cases splice it in so that each expected string spells out only
// the shape around the input.
const std::string kA = R"({"Value":{"Node":"a"}})";

// The window sum has no order_by and default options, so they appear as null and GroupsToRows. The
// rule set is built through the when/then/otherwise chain.
TEST(ExpressionJson, WorkedExamples) {
    EXPECT_EQ(to_json(over(sum(col("amount")), std::vector{col("category")})),
              R"({"Over":{"input":{"AggExpression":{"Sum":{"Value":{"Node":"amount"}}}},)"
              R"("partition_by":[{"Value":{"Node":"category"}}],"order_by":null,"options":"GroupsToRows"}})");

    // The condition goes through to_expression and back through to_condition, and the text shows
    // it as the same Equals with flag false. The single rule has no priority given, so it is
    // written as null.
    Expression rule_set = when_condition(to_condition(to_expression(cond::Equals{col("status"), lit_str("active")})))
                              .then(lit_str("Active User"))
                              .otherwise(lit_str("Unknown"));
    EXPECT_EQ(
        to_json(rule_set),
        R"({"RuleSet":{"rules":[{"condition":{"Equals":[{"Value":{"Node":"status"}},{"Value":{"String":"active"}},false]},)"
        R"("on_match":{"Value":{"String":"Active User"}},"priority":null}],"default":{"Value":{"String":"Unknown"}}}})");
}

// The label becomes the generated test's name suffix. json holds the whole expected text, not a
// fragment.
struct Case {
    const char* label;
    Expression expression;
    std::string json;
};

class ExpressionForms : public ::testing::TestWithParam<Case> {};

// The comparison is of full strings, so extra whitespace or reordered members count as failures.
TEST_P(ExpressionForms, WritesExactly) { EXPECT_EQ(to_json(GetParam().expression), GetParam().json); }

// Edge forms in this table: NaN is written as null, and the year 1 date is padded to four digits.
// A DateTime with zero nanoseconds gets no fraction, 500'000'000 ns becomes .5 and 123'000 ns
// becomes .000123, so trailing zeros of the fraction are dropped. Len, which has no payload, is
// written as a bare string, and Count and StandardDeviation are written as arrays.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, ExpressionForms,
    ::testing::Values(
        Case{"plain_ref", col("amount"), R"({"Value":{"Node":"amount"}})"},
        Case{"left_ref", lref("amount"), R"({"Value":{"Node":["__LEFT__","amount"]}})"},
        Case{"float_literal", lit_dec(2.0), R"({"Value":{"Dec":2.0}})"},
        Case{"nan_literal", lit_dec(std::nan("")), R"({"Value":{"Dec":null}})"},
        Case{"null_literal", value(pv::Null{DataType::Int}), R"({"Value":{"Null":"Int"}})"},
        Case{"date", value(pv::Date{Date{1, 3, 5}}), R"({"Value":{"Date":"0001-03-05"}})"},
        Case{"datetime_whole", value(pv::DateTime{DateTime{{2025, 1, 31}, 10, 30, 0, 0}}),
             R"({"Value":{"DateTime":"2025-01-31T10:30:00"}})"},
        Case{"datetime_half", value(pv::DateTime{DateTime{{2025, 1, 31}, 10, 30, 0, 500'000'000}}),
             R"({"Value":{"DateTime":"2025-01-31T10:30:00.5"}})"},
        Case{"datetime_micro", value(pv::DateTime{DateTime{{2025, 1, 31}, 10, 30, 0, 123'000}}),
             R"({"Value":{"DateTime":"2025-01-31T10:30:00.000123"}})"},
        Case{"len", aggregate(agg::Len{}), R"({"AggExpression":"Len"})"},
        Case{"count", aggregate(agg::Count{col("a"), false}), R"({"AggExpression":{"Count":[)" + kA + R"(,false]}})"},
        Case{"std", aggregate(agg::StandardDeviation{col("a"), 1}),
             R"({"AggExpression":{"StandardDeviation":[)" + kA + R"(,1]}})"},
        Case{"min", min(col("a")), R"({"AggExpression":{"Min":{"input":)" + kA + R"(,"propagate_nans":false}}})"},
        Case{"over_bare", over(col("a"), std::nullopt),
             R"({"Over":{"input":)" + kA + R"(,"partition_by":null,"order_by":null,"options":"GroupsToRows"}})"},
        Case{
            "over_full",
            over_with_options(col("a"), std::vector<Expression>{},
                              std::pair{std::vector<Expression>{}, SortOptions{true}}, WindowMapping::Explode),
            R"({"Over":{"input":)" + kA +
                R"(,"partition_by":[],"order_by":[[],{"descending":true,"nulls_last":false,"maintain_order":false}],"options":"Explode"}})"},
        Case{"replace_all", string_fn(str::ReplaceN{col("a"), lit_str("x"), lit_str("y"), true, std::nullopt}),
             R"({"StringFn":{"ReplaceN":{"input":)" + kA +
                 R"(,"pattern":{"Value":{"String":"x"}},"value":{"Value":{"String":"y"}},"literal":true,"n":null}}})"},
        Case{"zfill", string_fn(str::Zfill{col("a"), lit_int(5)}),
             R"({"StringFn":{"Zfill":{"input":)" + kA + R"(,"len":{"Value":{"Int":5}}}}})"},
        Case{"strip_prefix", string_fn(str::StripPrefix{col("a"), lit_str("p")}),
             R"({"StringFn":{"StripPrefix":{"input":)" + kA + R"(,"prefix":{"Value":{"String":"p"}}}}})"},
        Case{"rank", rank(col("a"), RankMethod::Average, false, std::nullopt),
             R"({"MathFn":{"Rank":{"input":)" + kA +
                 R"(,"rank_options":{"method":"Average","descending":false},"seed":null}}})"},
        Case{"log", math_fn(math::Log{col("a"), 10.0}), R"({"MathFn":{"Log":{"input":)" + kA + R"(,"base":10.0}}})"},
        Case{"abs", math_fn(math::Abs{col("a")}), R"({"MathFn":{"Abs":)" + kA + "}}"},
        Case{"round", Expression(expr::Round{col("a"), 2, RoundMode::HalfAwayFromZero}),
             R"({"Round":{"input":)" + kA + R"(,"decimals":2,"round_mode":"HalfAwayFromZero"}})"},
        Case{"row_number", Expression(expr::RowNumber{0}), R"({"RowNumber":{"offset":0}})"},
        Case{"sort", Expression(expr::Sort{col("a"), SortOptions{}}),
             R"({"Sort":{"input":)" + kA +
                 R"(,"sort_options":{"descending":false,"nulls_last":false,"maintain_order":false}}})"},
        Case{"concat", concat_with_sep(col("a"), {col("b")}, "-", true),
             R"({"StringConcat":{"expressions":[)" + kA +
                 R"(,{"Value":{"Node":"b"}}],"separator":"-","ignore_nulls":true}})"},
        Case{"coalesce", coalesce(col("a"), {lit_int(0)}), R"({"Coalesce":[)" + kA + R"(,{"Value":{"Int":0}}]})"},
        Case{"null", null(col("a")), R"({"Null":)" + kA + "}"},
        Case{"binary", binary(BinaryOperator::Add, col("a"), lit_int(1)),
             R"({"BinaryExpression":{"operator":"Add","left":)" + kA + R"(,"right":{"Value":{"Int":1}}}})"},
        Case{"contains", to_expression(cond::Contains{col("a"), "x", false}),
             R"({"Condition":{"Contains":[)" + kA + R"(,"x",false]}})"},
        Case{"not_not", to_expression(negate(negate(cond::True{}))), R"({"Condition":{"Not":{"Not":"True"}}})"},
        Case{"between_and", to_expression(cond::And{{cond::Between{col("a"), lit_int(1), lit_int(2)}, cond::False{}}}),
             R"({"Condition":{"And":[{"Between":[)" + kA + R"(,{"Value":{"Int":1}},{"Value":{"Int":2}}]},"False"]}})"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// An expression holding a comparison unwraps back to that Less condition. A plain column becomes
// an Equals against literal true with flag false.
TEST(Conditions, ExpressionToConditionConversion) {
    Condition less = to_condition(to_expression(cond::Less{col("a"), col("b")}));
    EXPECT_EQ(to_json(less), R"({"Less":[)" + kA + R"(,{"Value":{"Node":"b"}}]})");
    EXPECT_EQ(to_json(to_condition(col("active"))),
              R"({"Equals":[{"Value":{"Node":"active"}},{"Value":{"Bool":true}},false]})");
}

// Each when/then returns a new builder. first still holds one rule after second is made from it.
// The two otherwise calls on second differ only in the default, so everything before "default" in
// their texts is equal.
TEST(RuleSets, BuildersAreNeverChanged) {
    ThenBuilder first = when_condition(cond::True{}).then(lit_int(1));
    ThenBuilder second = first.when(cond::False{}).then(lit_int(2));
    Expression a = first.otherwise(lit_int(0));
    Expression b = second.otherwise(lit_int(9));
    Expression c = second.otherwise(lit_int(8));
    // std::get throws if the expression is not a RuleSet, which would fail the test rather than
    // miscount.
    auto count_rules = [](const Expression& e) { return std::get<expr::RuleSet>(e.node().value).value.rules.size(); };
    EXPECT_EQ(count_rules(a), 1u);
    EXPECT_EQ(count_rules(b), 2u);
    EXPECT_EQ(to_json(b).find(R"("priority":null)") != std::string::npos, true);
    EXPECT_NE(to_json(b), to_json(c));
    EXPECT_EQ(to_json(b).substr(0, to_json(b).find("default")), to_json(c).substr(0, to_json(c).find("default")));
}

// Trees are written by recursion down to a depth and through the driver
// below it: around that depth and past it, the text is the driver's own.
TEST(ExpressionJson, DeepTreesWriteAsTheDriverDoes) {
    // Depths one below, at, one above and three times the limit cover trees written only by
    // recursion as well as trees that cross into the driver partway down.
    const std::size_t limit = tree::DirectJson::kDirectDepth;
    for (std::size_t depth : {limit - 1, limit, limit + 1, 3 * limit}) {
        Expression e = col("c");
        Condition c = to_condition(col("f"));
        for (std::size_t i = 0; i < depth; ++i) {
            // Odd steps add 0.5 and even steps wrap in an Over of a sum, so Over and binary nodes
            // mix down the tree. Conditions get an And holding the current expression when i is
            // divisible by 3 and a Not otherwise, so condition trees carry expression trees inside
            // them.
            e = i % 2 ? binary(BinaryOperator::Add, e, lit_dec(0.5)) : over(sum(e), std::vector{col("k")});
            c = i % 3 ? negate(c) : Condition(cond::And{{c, to_condition(e)}});
        }
        auto pair = std::pair{e, c};
        // Pretty style is included because its indentation grows with each level, so any depth
        // mismatch between the paths would show up.
        for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
            json::Buffer direct, driven;
            json::Writer to_direct(direct, style), to_driven(driven, style);
            EXPECT_TRUE(tree::write_json(to_direct, pair).ok());
            tree::JsonSink sink(to_driven);
            tree::drive(pair, sink);
            // The depth is streamed on failure to show which of the four trees differed.
            EXPECT_EQ(std::string(direct.view()), std::string(driven.view())) << depth;
        }
    }
}

// Pretty style indents two spaces per level and puts each member and array element on its own
// line. Count's false flag sits as a bare element after the reference object.
TEST(ExpressionJson, PrettyForm) {
    EXPECT_EQ(to_json(aggregate(agg::Count{col("a"), false}), json::Style::Pretty),
              "{\n  \"AggExpression\": {\n    \"Count\": [\n      {\n        \"Value\": {\n          \"Node\": \"a\"\n"
              "        }\n      },\n      false\n    ]\n  }\n}");
}

}  // namespace
}  // namespace quelt
