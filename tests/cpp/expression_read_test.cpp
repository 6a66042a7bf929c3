/*
 * Reads JSON back into expressions, conditions, rule sets and aggregations with the tree::read_*
 * functions, then checks each result by writing it again with to_json. The sample tables hold one
 * tree per alternative of every union, and a coverage test compares the variant indices seen
 * against std::variant_size_v, so an alternative added without a sample fails. A parameterized
 * table fixes which inputs are accepted and the start of each error message. That table spans
 * member order, missing and duplicate fields, union shapes, tuple lengths, integer ranges and
 * scalar forms. A last test ties the reader's nesting limit to json::parse's own.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/expression_helpers.hpp"
#include "core/json_reader.hpp"
#include "core/tree_json.hpp"
#include "core/tree_read.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::concat_with_sep;

using tree::to_json;

Expression lit_int(std::int64_t i) { return value(pv::Int{i}); }
// A reference to the left-table sentinel, which is written as a two-element array rather than a
// bare column.
Expression lref(std::string_view c) { return node_ref(ValueNodeRef(left_table_sentinel(), ColumnName(c))); }
// Builds a node and column reference for the aggregation samples, some with equal and some with
// differing names.
ValueNodeRef ref(std::string_view node, std::string_view column) { return {NodeName(node), ColumnName(column)}; }

// Reads text with Read and writes the result again; a failure gives
// "error: <message>".
template <class T, Result<T> (*Read)(std::string_view)>
std::string reread(std::string_view text) {
    // On success the value is written again in compact style, so every comparison tests reading
    // followed by writing, not the input text itself. On failure only the reader's message follows
    // the prefix.
    Result<T> result = Read(text);
    return result ? to_json(result.value()) : "error: " + result.error();
}
// Each wrapper fixes one reader in the template, giving all four the same plain signature that
// ReadCase stores as a function pointer.
std::string reread_expression(std::string_view text) { return reread<Expression, tree::read_expression>(text); }
std::string reread_condition(std::string_view text) { return reread<Condition, tree::read_condition>(text); }
std::string reread_rule_set(std::string_view text) { return reread<RuleSet, tree::read_rule_set>(text); }
std::string reread_aggregation(std::string_view text) { return reread<Aggregation, tree::read_aggregation>(text); }

// Label and value pairs. The label is passed to SCOPED_TRACE so that a failure names its sample.
template <class T>
using Samples = std::vector<std::pair<const char*, T>>;

// Every alternative of every expression union, with fields set away from
// their defaults so that a dropped or swapped field shows in the text.
Samples<Expression> expression_samples() {
    Expression a = col("a");
    Expression b = col("b");
    // Two rules, one with priority 3 and one without, so the reader must keep a set priority apart
    // from a null one.
    RuleSet prioritized{{Rule{cond::True{}, a, 3}, Rule{cond::Less{a, b}, b, std::nullopt}}, lit_int(0)};
    // The literals probe edge values. The lowest int64 is spelled -9223372036854775807 - 1 because
    // the positive literal 9223372036854775808 does not fit a signed type. There is also a string
    // with escaped quotes, a newline and a non-ASCII letter, a leap day, and a date-time with
    // microseconds. Variance uses 255, the largest value its u8 field takes according to the
    // u8_overflow case below.
    return {
        {"string_concat", concat_with_sep(a, {b}, "-", true)},
        {"coalesce", coalesce(a, {lit_int(0)})},
        {"null", null(a)},
        {"binary", binary(BinaryOperator::Divide, a, b)},
        {"abs", math_fn(math::Abs{a})},
        {"natural_log", math_fn(math::NaturalLog{a})},
        {"exp", math_fn(math::Exp{a})},
        {"log", math_fn(math::Log{a, 2.5})},
        {"pow", math_fn(math::Pow{a, b})},
        {"sqrt", math_fn(math::Sqrt{a})},
        {"sin", math_fn(math::Sin{a})},
        {"cos", math_fn(math::Cos{a})},
        {"tan", math_fn(math::Tan{a})},
        {"arc_sin", math_fn(math::ArcSin{a})},
        {"arc_cos", math_fn(math::ArcCos{a})},
        {"arc_tan", math_fn(math::ArcTan{a})},
        {"rank_seeded", rank(a, RankMethod::Dense, true, 7)},
        {"rank_unseeded", rank(a, RankMethod::Random, false, std::nullopt)},
        {"min", aggregate(agg::Min{a, true})},
        {"max", aggregate(agg::Max{a, false})},
        {"first", aggregate(agg::First{a})},
        {"last", aggregate(agg::Last{a})},
        {"sum", aggregate(agg::Sum{a})},
        {"product", aggregate(agg::Product{a})},
        {"count", aggregate(agg::Count{a, true})},
        {"mean", aggregate(agg::Mean{a})},
        {"median", aggregate(agg::Median{a})},
        {"standard_deviation", aggregate(agg::StandardDeviation{a, 0})},
        {"variance", aggregate(agg::Variance{a, 255})},
        {"len", aggregate(agg::Len{})},
        {"n_unique", aggregate(agg::NUnique{a})},
        {"null_literal", value(pv::Null{DataType::DateTime})},
        {"bool_literal", value(pv::Bool{false})},
        {"int_literal", value(pv::Int{-9223372036854775807 - 1})},
        {"dec_literal", value(pv::Dec{0.1})},
        {"string_literal", value(pv::String{"he said \"hi\"\n\u00e9"})},
        {"date_literal", value(pv::Date{Date{2024, 2, 29}})},
        {"datetime_literal", value(pv::DateTime{DateTime{{2025, 1, 31}, 10, 30, 5, 123'000}})},
        {"plain_ref", col("amount")},
        {"left_ref", lref("amount")},
        {"round", Expression(expr::Round{a, 3, RoundMode::HalfToEven})},
        {"row_number", Expression(expr::RowNumber{-5})},
        {"sort", Expression(expr::Sort{a, SortOptions{true, false, true}})},
        {"over_bare", over(a, std::nullopt)},
        {"over_full", over_with_options(a, std::vector{b}, std::pair{std::vector{col("c")}, SortOptions{false, true}},
                                        WindowMapping::Explode)},
        {"rule_set", when_condition(cond::Equals{a, lit("x"), false}).then(b).otherwise(lit_int(1))},
        {"rule_set_prioritized", to_expression(prioritized)},
        {"condition", to_expression(negate(cond::True{}))},
        {"zfill", string_fn(str::Zfill{a, lit_int(5)})},
        {"uppercase", string_fn(str::Uppercase{a})},
        {"lowercase", string_fn(str::Lowercase{a})},
        {"replace_n", string_fn(str::ReplaceN{a, lit("x"), lit("y"), false, 2})},
        {"strip_chars", string_fn(str::StripChars{a, lit(" ")})},
        {"strip_chars_end", string_fn(str::StripCharsEnd{a, lit(" ")})},
        {"strip_chars_start", string_fn(str::StripCharsStart{a, lit(" ")})},
        {"strip_prefix", string_fn(str::StripPrefix{a, lit("p")})},
        {"strip_suffix", string_fn(str::StripSuffix{a, lit("s")})},
    };
}

// One condition per alternative, with Equals and the string tests carrying non-default flags. The
// empty Or checks that an empty array reads back as an empty list.
Samples<Condition> condition_samples() {
    Expression a = col("a");
    Expression b = col("b");
    return {
        {"equals", cond::Equals{a, b, true}},
        {"less", cond::Less{a, b}},
        {"less_or_equal", cond::LessOrEqual{a, b}},
        {"greater", cond::Greater{a, b}},
        {"greater_or_equal", cond::GreaterOrEqual{a, b}},
        {"between", cond::Between{a, lit_int(1), lit_int(2)}},
        {"starts_with", cond::StartsWith{a, "x", true}},
        {"ends_with", cond::EndsWith{a, "y", false}},
        {"contains", cond::Contains{a, "z", true}},
        {"is_empty", cond::IsEmpty{a}},
        {"true", cond::True{}},
        {"false", cond::False{}},
        {"and", cond::And{{cond::True{}, cond::Less{a, b}}}},
        {"or_empty", cond::Or{{}}},
        {"not", cond::Not{cond::False{}}},
    };
}

// Aggregations hold node and column references rather than expressions. Weighted forms carry a
// value reference and a weight reference, and the namespace directive brings the tag types into
// scope.
Samples<Aggregation> aggregation_samples() {
    using namespace aggregation;
    return {
        {"sum", Single<SumTag>{ref("n", "a")}},
        {"avg", Single<AvgTag>{ref("a", "a")}},
        {"median", Single<MedianTag>{ref("n", "a")}},
        {"weighted_sum", Weighted<WeightedSumTag>{ref("n", "v"), ref("w", "w")}},
        {"weighted_avg", Weighted<WeightedAvgTag>{ref("v", "v"), ref("n", "w")}},
        {"weighted_median", Weighted<WeightedMedianTag>{ref("n", "v"), ref("n", "w")}},
        {"unique", Single<UniqueTag>{ref("n", "a")}},
    };
}

// Each sample is written in compact and in pretty style, and both must read back to the compact
// text. So the reader must skip whitespace, and a single round must already give stable output.
template <class T, class Reread>
void expect_round_trips(const Samples<T>& samples, Reread reread_text) {
    for (const auto& [label, sample] : samples) {
        SCOPED_TRACE(label);
        std::string written = to_json(sample);
        EXPECT_EQ(reread_text(written), written);
        std::string pretty = to_json(sample, json::Style::Pretty);
        EXPECT_EQ(reread_text(pretty), written);
    }
}

TEST(ExpressionRead, RoundTripsEveryExpression) { expect_round_trips(expression_samples(), reread_expression); }
TEST(ExpressionRead, RoundTripsEveryCondition) { expect_round_trips(condition_samples(), reread_condition); }
TEST(ExpressionRead, RoundTripsEveryAggregation) { expect_round_trips(aggregation_samples(), reread_aggregation); }

// The sample tables stay complete when a union gains an alternative.
TEST(ExpressionRead, SamplesCoverEveryAlternative) {
    // One set per union, filled with variant indices. Each set's size is the number of distinct
    // alternatives the samples reach.
    std::set<std::size_t> expressions, math, aggs, strings, literals, conditions, aggregations;
    for (const auto& [label, e] : expression_samples()) {
        // MathFn, AggExpression, StringFn and literal values each hold a second variant inside one
        // expression alternative, so their inner indices are counted separately.
        const ExpressionVariant& v = e.node().value;
        expressions.insert(v.index());
        if (auto* m = std::get_if<expr::MathFn>(&v)) math.insert(m->value.index());
        if (auto* g = std::get_if<expr::AggExpression>(&v)) aggs.insert(g->value.index());
        if (auto* s = std::get_if<expr::StringFn>(&v)) strings.insert(s->value.index());
        if (auto* l = std::get_if<expr::Value>(&v)) literals.insert(l->value.index());
    }
    for (const auto& [label, c] : condition_samples()) conditions.insert(c.node().value.index());
    for (const auto& [label, a] : aggregation_samples()) aggregations.insert(a.index());
    // Indices run from zero to size minus one, so the sizes can only match when every alternative
    // appears at least once.
    EXPECT_EQ(expressions.size(), std::variant_size_v<ExpressionVariant>);
    EXPECT_EQ(math.size(), std::variant_size_v<MathFn>);
    EXPECT_EQ(aggs.size(), std::variant_size_v<AggExpression>);
    EXPECT_EQ(strings.size(), std::variant_size_v<StringFn>);
    EXPECT_EQ(literals.size(), std::variant_size_v<PredicateValue>);
    EXPECT_EQ(conditions.size(), std::variant_size_v<ConditionVariant>);
    EXPECT_EQ(aggregations.size(), std::variant_size_v<Aggregation>);
}

// The same written form of col("a") used by the write tests. The expected strings below splice it
// in.
const std::string kA = R"({"Value":{"Node":"a"}})";

// reread_text chooses the reader, so one table can hold cases for all four target types.
struct ReadCase {
    const char* label;
    std::string (*reread_text)(std::string_view);
    std::string input;
    // The text written after reading, or "error: " and the start of the message.
    std::string expected;
};

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

// Error cases match only the start of the message, so long lists of expected variants can be cut
// short. Success cases must match the rewritten text in full.
TEST_P(ReadRules, ReadsOrRejects) {
    const ReadCase& c = GetParam();
    std::string got = c.reread_text(c.input);
    if (c.expected.starts_with("error: ")) {
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
        EXPECT_EQ(got, c.expected);
    }
}

// A Round with the given raw decimals text, so the u32 range cases differ only in that number.
std::string round_json(std::string_view decimals) {
    return R"({"Round":{"input":)" + kA + R"(,"decimals":)" + std::string(decimals) + R"(,"round_mode":"HalfToEven"}})";
}
// A Rank with the given raw seed text, which carries the u64 range cases.
std::string rank_json(std::string_view seed) {
    return R"({"MathFn":{"Rank":{"input":)" + kA + R"(,"rank_options":{"method":"Min","descending":false},"seed":)" +
           std::string(seed) + "}}}";
}
// A Value literal of the given kind with a raw payload, for the scalar cases.
std::string literal_json(std::string_view kind, std::string_view payload) {
    return R"({"Value":{")" + std::string(kind) + R"(":)" + std::string(payload) + "}}";
}
// An Over with both optional members null. It is the expected output both when those members are
// missing and when they are written as null.
const std::string kOverBare =
    R"({"Over":{"input":)" + kA + R"(,"partition_by":null,"order_by":null,"options":"Explode"}})";
// A rule with no priority member, used to show that a missing optional reads back as null.
const std::string kRule = R"({"condition":"True","on_match":)" + kA + "}";

// Outcomes worth noting: an integer given for Dec is written back as 2.0, and a date-time with a
// space and no seconds is written with T and :00. A reference pair with equal names is written as
// a bare string. i64_min, u32_max and u64_max are accepted at their exact bounds. beyond_u64 and
// the malformed texts check only that some error occurs. A payload variant given as a bare string
// is rejected, while a unit variant is accepted only as a bare string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRules,
    ::testing::Values(
        // Members in any order; unknown ones skipped.
        ReadCase{"fields_any_order", reread_expression,
                 R"({"Round": {"round_mode": "HalfToEven", "decimals": 0, "input": )" + kA + R"(, "extra": [1, {}]}})",
                 round_json("0")},
        ReadCase{"missing_field", reread_expression, R"({"Round": {"round_mode": "HalfToEven", "input": )" + kA + "}}",
                 "error: missing field `decimals`"},
        ReadCase{"null_for_required_field", reread_expression,
                 R"({"Round":{"input":)" + kA + R"(,"decimals":null,"round_mode":"HalfToEven"}})",
                 "error: invalid type: null, expected u32"},
        ReadCase{"duplicate_field", reread_expression,
                 R"({"Round":{"input":)" + kA + R"(,"decimals":1,"input":)" + kA + R"(,"round_mode":"HalfToEven"}})",
                 "error: duplicate field `input`"},
        ReadCase{"optionals_missing", reread_expression, R"({"Over": {"input": )" + kA + R"(, "options": "Explode"}})",
                 kOverBare},
        ReadCase{"optionals_null", reread_expression, kOverBare, kOverBare},
        ReadCase{"rule_without_priority", reread_rule_set, R"({"rules":[)" + kRule + R"(],"default":)" + kA + "}",
                 R"({"rules":[{"condition":"True","on_match":)" + kA + R"(,"priority":null}],"default":)" + kA + "}"},
        ReadCase{"rule_set_without_default", reread_rule_set, R"({"rules":[)" + kRule + "]}",
                 "error: missing field `default`"},
        ReadCase{"record_of_wrong_type", reread_rule_set, "[]",
                 "error: invalid type: sequence, expected struct RuleSet"},
        // Union forms.
        ReadCase{"payload_variant_as_string", reread_expression, R"({"MathFn":"Abs"})",
                 "error: invalid type: unit variant, expected newtype variant"},
        ReadCase{"struct_variant_as_string", reread_expression, R"("RowNumber")",
                 "error: invalid type: unit variant, expected struct variant"},
        ReadCase{"unit_variant_as_object", reread_expression, R"({"AggExpression":{"Len":null}})",
                 "error: invalid type: newtype variant, expected unit variant"},
        ReadCase{"unit_variant_as_string", reread_expression, R"({"AggExpression":"Len"})",
                 R"({"AggExpression":"Len"})"},
        ReadCase{"two_member_union", reread_expression, R"({"Null":)" + kA + R"(,"Coalesce":[]})",
                 "error: invalid value: map, expected map with a single key"},
        ReadCase{"union_of_wrong_type", reread_expression, "5",
                 "error: invalid type: integer `5`, expected string or map"},
        ReadCase{"unknown_variant", reread_expression, R"({"Foo":1})",
                 "error: unknown variant `Foo`, expected one of `StringConcat`, `Coalesce`, `Null`,"},
        ReadCase{"unknown_enum_name", reread_expression,
                 R"({"Round":{"input":)" + kA + R"(,"decimals":1,"round_mode":"HalfUp"}})",
                 "error: unknown variant `HalfUp`, expected `HalfAwayFromZero` or `HalfToEven`"},
        ReadCase{"struct_payload_of_wrong_type", reread_expression, R"({"RowNumber":[1]})",
                 "error: invalid type: sequence, expected struct variant RowNumber"},
        // Tuple variants and pairs need their exact element count.
        ReadCase{"tuple_too_short", reread_expression, R"({"AggExpression":{"Count":[)" + kA + "]}}",
                 "error: invalid length 1, expected 2 elements in Count"},
        ReadCase{"tuple_too_long", reread_expression, R"({"AggExpression":{"Count":[)" + kA + ",true,1]}}",
                 "error: invalid length 3, expected 2 elements in Count"},
        ReadCase{"equals_without_flag", reread_condition, R"({"Equals":[)" + kA + "," + kA + "]}",
                 "error: invalid length 2, expected 3 elements in Equals"},
        ReadCase{"short_pair", reread_expression,
                 R"({"Over":{"input":)" + kA + R"(,"order_by":[[]],"options":"Explode"}})",
                 "error: invalid length 1, expected 2 elements"},
        // Integer ranges follow the field's type.
        ReadCase{"negative_u32", reread_expression, round_json("-1"),
                 "error: invalid value: integer `-1`, expected u32"},
        ReadCase{"u32_overflow", reread_expression, round_json("4294967296"),
                 "error: invalid value: integer `4294967296`, expected u32"},
        ReadCase{"u32_max", reread_expression, round_json("4294967295"), round_json("4294967295")},
        ReadCase{"float_for_integer", reread_expression, round_json("1.5"),
                 "error: invalid type: floating point `1.5`, expected u32"},
        ReadCase{"u8_overflow", reread_expression, R"({"AggExpression":{"Variance":[)" + kA + ",256]}}",
                 "error: invalid value: integer `256`, expected u8"},
        ReadCase{"i64_overflow", reread_expression, R"({"RowNumber":{"offset":9223372036854775808}})",
                 "error: invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"i64_min", reread_expression, R"({"RowNumber":{"offset":-9223372036854775808}})",
                 R"({"RowNumber":{"offset":-9223372036854775808}})"},
        ReadCase{"negative_u64", reread_expression, rank_json("-1"),
                 "error: invalid value: integer `-1`, expected u64"},
        ReadCase{"u64_max", reread_expression, rank_json("18446744073709551615"), rank_json("18446744073709551615")},
        ReadCase{"beyond_u64", reread_expression, rank_json("18446744073709551616"), "error: "},
        ReadCase{
            "i32_overflow", reread_rule_set,
            R"({"rules":[{"condition":"True","on_match":)" + kA + R"(,"priority":2147483648}],"default":)" + kA + "}",
            "error: invalid value: integer `2147483648`, expected i32"},
        // Other scalars.
        ReadCase{"integer_for_float", reread_expression, literal_json("Dec", "2"), literal_json("Dec", "2.0")},
        ReadCase{"integer_for_string", reread_expression, literal_json("String", "1"),
                 "error: invalid type: integer `1`, expected a string"},
        ReadCase{"string_for_bool", reread_expression, literal_json("Bool", R"("true")"),
                 "error: invalid type: string \"true\", expected a boolean"},
        ReadCase{"unknown_data_type", reread_expression, literal_json("Null", R"("Decimal")"),
                 "error: unknown variant `Decimal`, expected one of `Int`, `Float`"},
        ReadCase{"impossible_date", reread_expression, literal_json("Date", R"("2025-02-30")"),
                 "error: invalid value: string \"2025-02-30\", expected a date"},
        ReadCase{"date_for_date_time", reread_expression, literal_json("DateTime", R"("2025-01-31")"),
                 "error: invalid value: string \"2025-01-31\", expected a date-time"},
        ReadCase{"date_time_with_space", reread_expression, literal_json("DateTime", R"("2025-01-31 10:30")"),
                 literal_json("DateTime", R"("2025-01-31T10:30:00")")},
        ReadCase{"ref_pair", reread_expression, literal_json("Node", R"(["n","c"])"),
                 literal_json("Node", R"(["n","c"])")},
        ReadCase{"ref_pair_equal_names", reread_expression, literal_json("Node", R"(["c","c"])"),
                 literal_json("Node", R"("c")")},
        ReadCase{"ref_single_element", reread_expression, literal_json("Node", R"(["a"])"),
                 "error: data did not match any variant of untagged enum Raw"},
        ReadCase{"ref_number_column", reread_expression, literal_json("Node", R"(["n",1])"),
                 "error: data did not match any variant of untagged enum Raw"},
        ReadCase{"weighted_without_weight", reread_aggregation, R"({"WeightedAvg":{"value":"v"}})",
                 "error: missing field `weight`"},
        // Malformed text.
        ReadCase{"truncated", reread_expression, R"({"Value":)", "error: "},
        ReadCase{"trailing_text", reread_expression, kA + " x", "error: "},
        ReadCase{"empty", reread_expression, "", "error: "}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// inner wrapped in `levels` Not conditions, one JSON object per level.
std::string wrap_in_not(std::size_t levels, std::string_view inner) {
    // Opens one Not object per level, puts inner inside and closes with the same number of braces.
    // For example, 2 levels around "True" gives {"Not":{"Not":"True"}}.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"Not":)";
    text += inner;
    text.append(levels, '}');
    return text;
}

// The reader accepts exactly the nesting that json::parse accepts.
TEST(ExpressionRead, NestingIsBoundedLikeJsonParse) {
    // Each Not adds one object level, so the depth of a text is counted directly from its level
    // count.
    constexpr std::size_t limit = json::kMaxDepth;
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    };
    // At limit minus 2 Not levels, the And object and its empty array add two more levels,
    // reaching the limit exactly. One more Not goes past it, so both the reader and json::parse
    // must reject it.
    const Case cases[] = {
        {"deepest", wrap_in_not(limit, R"("True")"), true},
        {"one_level_deeper", wrap_in_not(limit + 1, R"("True")"), false},
        // simdjson does not count empty containers; the reader does.
        {"empty_array_at_deepest_level", wrap_in_not(limit - 2, R"({"And":[]})"), true},
        {"empty_array_one_level_deeper", wrap_in_not(limit - 1, R"({"And":[]})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<Condition> read = tree::read_condition(c.text);
        Result<json::Value> parsed = json::parse(c.text);
        // Reader and parser must agree on acceptance, so neither is looser at the boundary.
        EXPECT_EQ(read.ok(), c.ok);
        EXPECT_EQ(parsed.ok(), c.ok);
        if (!read.ok() && !parsed.ok()) {
            // When both reject, the messages must match word for word, so a depth failure reads
            // the same from either.
            EXPECT_EQ(read.error(), parsed.error());
        }
        if (read.ok()) {
            // The texts are already compact, so an accepted condition must write back to exactly
            // its input.
            EXPECT_EQ(to_json(read.value()), c.text);
        }
    }
}

}  // namespace
}  // namespace quelt
