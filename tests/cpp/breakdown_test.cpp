/*
 * Tests the Breakdown node kind: its JSON as a generic node, the registry reader that parses it
 * back, reference visiting and rewriting, the per-level column expressions, and the node graph
 * built by expand_group and apply_breakdown_to. Generated node names carry random suffixes, so
 * masked turns each one into '@*' before comparing. sales_breakdown and kSalesJson are the shared
 * fixture that several tests write, read and expand.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/breakdown.hpp"
#include "core/expression_helpers.hpp"
#include "core/tree_json.hpp"
#include "core/tree_refs.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::graph_to_json;
using test::table_columns;

// A suffix is '@' followed by exactly seven letters or digits; for example brk_fork_SALES_@a1B2c3d
// becomes brk_fork_SALES_@*.
std::string masked(const std::string& text) { return std::regex_replace(text, std::regex("@[A-Za-z0-9]{7}"), "@*"); }

// The worked example: by region, then product, summing amount, level 1
// limited to its first three regions.
Breakdown sales_breakdown() {
    Breakdown b;
    b.attributes = {ValueNodeRef(NodeName("region")), ValueNodeRef(NodeName("product"))};
    b.value_nodes = {aggregation::Sum{ValueNodeRef(NodeName("amount"))}};
    // Range start 1, end 2 is what the comment above calls level 1; Limit{nullopt, 3u} is no
    // offset and limit 3, the offset null and limit 3 in kSalesJson.
    b.level_operations = {{LevelRange{1, 2}, level::Limit{std::nullopt, 3u}}};
    return b;
}

// filter is not set in sales_breakdown yet is written as "True", and node_id_separator as null, so
// these are the values a default Breakdown writes.
const char* kSalesJson =
    R"({"type":"Breakdown","attributes":["region","product"],"value_nodes":[{"Sum":"amount"}],"filter":"True",)"
    R"("node_id_separator":null,"level_operations":[[{"start":1,"end":2},{"Limit":{"offset":null,"limit":3}}]]})";

std::unique_ptr<GenericNodeSpec> read(std::string_view json) {
    // The kind is registered before the lookup, so the reader is found whichever test runs first.
    register_breakdown_kind();
    auto reader = GenericRegistry::instance().find("Breakdown");
    EXPECT_TRUE(reader.has_value());
    // The reader returns either the spec or an error string; an error fails the test and yields
    // nullptr so callers can ASSERT on it.
    auto spec = (*reader)(json);
    if (!spec.ok()) {
        ADD_FAILURE() << spec.error();
        return nullptr;
    }
    return std::move(spec.value());
}

TEST(Breakdown, WritesTheWorkedExampleAsAGenericNode) {
    Node node{NodeName("brk"), GenericSpec(std::make_unique<BreakdownSpec>(sales_breakdown())), std::nullopt};
    auto text = graph_to_json({node}, json::Style::Compact);
    ASSERT_TRUE(text.ok());
    // The spec is written inside the node's name/spec object, byte for byte equal to kSalesJson.
    EXPECT_EQ(text.value(), std::string(R"([{"name":"brk","spec":)") + kSalesJson + "}]");
}

TEST(Breakdown, RegistryReaderRoundTripsAndReportsErrors) {
    auto spec = read(kSalesJson);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->kind_name(), "Breakdown");
    Node node{NodeName("n"), GenericSpec(std::move(spec)), std::nullopt};
    // Read then written again, the text must come out identical, so the reader keeps every member
    // the writer emits.
    EXPECT_EQ(graph_to_json({node}, json::Style::Compact).value(),
              std::string(R"([{"name":"n","spec":)") + kSalesJson + "}]");

    struct Case {
        const char* label;
        const char* json;
        const char* error;  // empty: reads
    };
    // Members other than attributes, value_nodes and filter may be absent, as may both Limit
    // members, and a null range is accepted; a missing filter and an unknown operation name are
    // errors with these exact messages.
    const Case cases[] = {
        {"optional members missing", R"({"attributes":[],"value_nodes":[],"filter":"True"})", ""},
        {"limit members missing",
         R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[[null,{"Limit":{}}]]})", ""},
        {"filter missing", R"({"attributes":[],"value_nodes":[]})", "missing field `filter`"},
        {"unknown operation",
         R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[[null,{"Rank":[]}]]})",
         "unknown variant `Rank`, expected one of `Sort`, `Filter`, `Limit`"},
    };
    auto reader = *GenericRegistry::instance().find("Breakdown");
    for (const Case& c : cases) {
        auto result = reader(c.json);
        // A non-empty message, checked by its first character, marks a case that must fail.
        if (*c.error) {
            ASSERT_FALSE(result.ok()) << c.label;
            EXPECT_EQ(result.error(), c.error) << c.label;
        } else {
            EXPECT_TRUE(result.ok()) << c.label << ": " << (result.ok() ? "" : result.error());
        }
    }
}

TEST(Breakdown, VisitsAndRewritesReferencesInOrder) {
    Breakdown b;
    b.attributes = {ValueNodeRef(NodeName("k1")), ValueNodeRef(NodeName("k2"))};
    b.value_nodes = {aggregation::WeightedSum{ValueNodeRef(NodeName("v")), ValueNodeRef(NodeName("w"))},
                     aggregation::Avg{ValueNodeRef(NodeName("a"))}};
    b.filter = cond::Greater{col("f"), lit("x")};
    // Two sort keys with different flag pairs, a limit with offset 1 and limit 2, and a filter
    // restricted to the range 0 to 1.
    b.level_operations = {{std::nullopt, level::Sort{{SortBy{col("s1"), false, false}, SortBy{col("s2"), true, true}}}},
                          {std::nullopt, level::Limit{1, 2u}},
                          {LevelRange{0, 1}, level::Filter{cond::IsEmpty{col("c")}}}};
    BreakdownSpec spec(b);
    std::vector<std::string> seen;
    spec.visit_refs([&](const ValueNodeRef& r) { seen.push_back(r.column().str()); });
    // Visiting order: attributes, then aggregations (value before weight), then the filter, then
    // each level operation in list order; the Limit holds no references and adds nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2", "v", "w", "a", "f", "s1", "s2", "c"}));

    // set_node replaces only the node part of each reference, so k1 becomes t.k1 while its column
    // stays.
    spec.visit_refs_mut([](ValueNodeRef& r) { r.set_node(NodeName("t")); });
    std::vector<std::string> nodes;
    spec.visit_refs([&](const ValueNodeRef& r) { nodes.push_back(r.node().str() + "." + r.column().str()); });
    EXPECT_EQ(nodes, (std::vector<std::string>{"t.k1", "t.k2", "t.v", "t.w", "t.a", "t.f", "t.s1", "t.s2", "t.c"}));
    // The copy made before the rewrite is unchanged.
    EXPECT_EQ(tree::collect_refs(b.filter).front().node().str(), "");
}

TEST(Breakdown, LevelColumnExpressions) {
    std::vector<ColumnName> keys{ColumnName("region"), ColumnName("product")};
    struct Case {
        const char* label;
        Expression expression;
        const char* json;
    };
    // For level n: the node id joins 'root' with the first n keys, nulls shown as 'NULL'; the
    // parent does the same with n-1 keys and is a null string at level 0; the name is key n, or
    // 'root'; the level name is key n, or 'totals'.
    const Case cases[] = {
        {"node id, level 0", create_node_id(0, keys, ":"),
         R"({"StringConcat":{"expressions":[{"Value":{"String":"root"}}],"separator":":","ignore_nulls":true}})"},
        {"node id, level 2", create_node_id(2, keys, "/"),
         R"({"StringConcat":{"expressions":[{"Value":{"String":"root"}},)"
         R"({"Coalesce":[{"Value":{"Node":"region"}},{"Value":{"String":"NULL"}}]},)"
         R"({"Coalesce":[{"Value":{"Node":"product"}},{"Value":{"String":"NULL"}}]}],"separator":"/","ignore_nulls":true}})"},
        {"parent, level 0", create_parent(0, keys, ":"),
         R"({"StringConcat":{"expressions":[{"Value":{"Null":"String"}}],"separator":":","ignore_nulls":false}})"},
        {"parent, level 2", create_parent(2, keys, ":"),
         R"({"StringConcat":{"expressions":[{"Value":{"String":"root"}},)"
         R"({"Coalesce":[{"Value":{"Node":"region"}},{"Value":{"String":"NULL"}}]}],"separator":":","ignore_nulls":false}})"},
        {"name, level 0", create_node_name(0, keys), R"({"Value":{"String":"root"}})"},
        {"name, level 2", create_node_name(2, keys),
         R"({"StringConcat":{"expressions":[{"Coalesce":[{"Value":{"Node":"product"}},{"Value":{"String":"NULL"}}]},)"
         R"({"Value":{"String":""}}],"separator":"","ignore_nulls":false}})"},
        {"level name, level 0", create_level_name(0, keys), R"({"Value":{"String":"totals"}})"},
        {"level name, level 1", create_level_name(1, keys), R"({"Value":{"String":"region"}})"},
        {"window, level 1", build_column_level_expressions(1, keys, sum(col("amount"))),
         R"({"Over":{"input":{"AggExpression":{"Sum":{"Value":{"Node":"amount"}}}},)"
         R"("partition_by":[{"Value":{"Node":"region"}}],"order_by":null,"options":"GroupsToRows"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree::to_json(c.expression), c.json) << c.label;
    // At level 0 there is nothing to partition by, so the input expression comes back unchanged,
    // as the same node or one with equal JSON.
    EXPECT_TRUE(build_column_level_expressions(0, keys, col("x")).same_node(col("x")) ||
                tree::to_json(build_column_level_expressions(0, keys, col("x"))) == tree::to_json(col("x")));
}

TEST(Breakdown, RewriteLevelOperation) {
    std::map<ColumnName, ColumnName> renames{{ColumnName("NODE_ID"), ColumnName("LEVEL_1_NODE_ID_@x")}};
    LevelOperation op = level::Filter{cond::And{{cond::IsEmpty{col("NODE_ID")}, cond::IsEmpty{col("other")}}}};
    EXPECT_EQ(
        tree::to_json(rewrite_level_op(renames, op)),
        R"({"Filter":{"And":[{"IsEmpty":{"Value":{"Node":"LEVEL_1_NODE_ID_@x"}}},{"IsEmpty":{"Value":{"Node":"other"}}}]}})");
    EXPECT_EQ(
        tree::to_json(op),
        R"({"Filter":{"And":[{"IsEmpty":{"Value":{"Node":"NODE_ID"}}},{"IsEmpty":{"Value":{"Node":"other"}}}]}})");
}

TEST(Breakdown, ExpandGroupBuildsNodesEndingWithTheNamedTable) {
    struct Case {
        const char* label;
        Breakdown breakdown;
        std::size_t forks;  // level fork, order-pass forks (and the window fork)
    };
    Breakdown grand_total;
    grand_total.value_nodes = {aggregation::Sum{ValueNodeRef(NodeName("amount"))}};
    Breakdown no_operations = sales_breakdown();
    no_operations.level_operations.clear();
    // With keys there is one level fork plus two more; a level limit does not change that count,
    // and with no keys there is one fork plus one.
    const Case cases[] = {
        {"no keys", grand_total, 1 + 1},
        {"two keys, group-bys", no_operations, 1 + 2},
        {"two keys, a level limit", sales_breakdown(), 1 + 2},
    };
    for (const Case& c : cases) {
        // The nodes must end with the Table named SALES and include an input node named
        // brk_input_SALES_ plus a suffix.
        std::vector<Node> nodes = expand_group(c.breakdown, NodeName("SALES"));
        ASSERT_FALSE(nodes.empty()) << c.label;
        EXPECT_EQ(nodes.back().name.str(), "SALES") << c.label;
        EXPECT_TRUE(std::holds_alternative<Table>(nodes.back().spec)) << c.label;
        std::size_t forks = 0;
        bool has_input = false;
        for (const auto& n : nodes) {
            forks += std::holds_alternative<Fork>(n.spec);
            has_input = has_input || masked(n.name.str()) == "brk_input_SALES_@*";
        }
        EXPECT_EQ(forks, c.forks) << c.label;
        EXPECT_TRUE(has_input) << c.label;
        std::vector<std::string> columns;
        const Node& last = nodes.back();
        for (const auto& r : table_columns(last.name, std::get<Table>(last.spec))) columns.push_back(r.column().str());
        // In every case the final table's last two columns are NODE_ORDER, then NODE_ORDER_PATH.
        EXPECT_EQ(std::vector<std::string>(columns.end() - 2, columns.end()),
                  (std::vector<std::string>{"NODE_ORDER", "NODE_ORDER_PATH"}))
            << c.label;
    }
}

// The name of the alternative a variant holds, as the graph JSON writes it.
template <class Variant>
std::string alternative_name(const Variant& v) {
    return std::visit(
        [](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            // Alternatives that declare a static name report it; any other gives '?', so a missing
            // name shows up in the expected list instead of failing to compile.
            if constexpr (requires { A::name; }) {
                return std::string(A::name);
            } else {
                return "?";
            }
        },
        v);
}

// Each node as its name (suffixes masked), kind and table operations.
std::vector<std::string> node_sequence(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) {
        // Each line is the masked name, the node kind and then the table's operation kinds in
        // order, for example 'SALES Table WithColumns Select WithColumns Select'.
        std::string line = masked(n.name.str()) + " " + alternative_name(n.spec);
        if (const Table* t = std::get_if<Table>(&n.spec))
            for (const auto& op : t->table_operations) line += " " + alternative_name(op);
        out.push_back(std::move(line));
    }
    return out;
}

// With level operations the levels are window columns on the input, deepest level first, each
// level's operations right after its columns (a limit: row number, first row per node, dense
// rank per parent, filter, drop); then one fork branch per level keeps the first row of each
// node and nothing else, whatever the operations removed; the union of the level tables is
// the combination's input.
TEST(Breakdown, LevelOperationsBuildTheWindowLevelsAndNothingElse) {
    // An empty table named 'in' is the input; the window columns are appended to it, so 'in'
    // appears below with its own operations.
    TableBuilder input({}, Table{}, NodeName("in"));
    BreakdownBuilder builder = apply_breakdown_to(sales_breakdown(), std::move(input), NodeName("SALES"));
    // to_table_ops consumes the builder, and build() returns the node list in the order checked
    // below.
    std::vector<Node> nodes = std::move(builder).to_table_ops().build().value();
    const std::vector<std::string> expected{
        // The order passes' branches and joins, then the level tables, one per level, and their union.
        "fork_@*table_branch_0_@* Table Select",
        "fork_@*table_branch_1_@* Table Select Select",
        "join_fork_@*table_branch_0_@*_fork_@*table_branch_1_@*@* Join",
        "fork_@*table_branch_0_@* Table Select",
        "fork_@*table_branch_1_@* Table Select Select",
        "join_fork_@*table_branch_0_@*_fork_@*table_branch_1_@*@* Join",
        "fork_@*table_branch_0_@* Table Select Filter WithColumns Filter Select Select",
        "fork_@*table_branch_1_@* Table Select Filter WithColumns Filter Select Select",
        "fork_@*table_branch_2_@* Table Select Filter WithColumns Filter Select Select",
        "union_@* Union",
        // The input with the window columns of levels 2, 1 (and its limit) and 0, and the level fork.
        "in Table WithColumns WithColumns WithRowNumber WithColumns WithColumns Filter Select WithColumns",
        "fork_@* Fork",
        // The combination: orders, two passes up the tree, the path.
        "table_@* Table WithColumns WithColumns",
        "fork_@* Fork",
        "join_fork_@*table_branch_0_@*_fork_@*table_branch_1_@*@*_table@* Table WithColumns Select",
        "fork_@* Fork",
        "SALES Table WithColumns Select WithColumns Select",
    };
    EXPECT_EQ(node_sequence(nodes), expected);
}

TEST(Breakdown, WindowedWeightedAverageDividesByTheWeights) {
    Breakdown b;
    b.value_nodes = {aggregation::WeightedAvg{ValueNodeRef(NodeName("price")), ValueNodeRef(NodeName("qty"))}};
    // A single Limit for every level (null range) makes the builder compute the aggregation as
    // window columns, including the level-0 column checked below.
    b.level_operations = {{std::nullopt, level::Limit{std::nullopt, 1u}}};
    TableBuilder input({}, Table{}, NodeName("in"));
    BreakdownBuilder builder = apply_breakdown_to(b, std::move(input), NodeName("W"));
    std::string graph =
        masked(graph_to_json(std::move(builder).to_table_ops().build().value(), json::Style::Compact).value());
    // The level-0 column of the aggregation: sum(price * qty) / sum(qty).
    EXPECT_NE(
        graph.find(
            R"(["LEVEL_0_price_@*",{"BinaryExpression":{"operator":"Divide","left":{"AggExpression":)"
            R"({"Sum":{"BinaryExpression":{"operator":"Multiply","left":{"Value":{"Node":"price"}},)"
            R"("right":{"Value":{"Node":"qty"}}}}}},"right":{"AggExpression":{"Sum":{"Value":{"Node":"qty"}}}}}}])"),
        std::string::npos)
        << graph;
}

TEST(BreakdownBuilder, LevelsScalarsAndName) {
    // The input already exposes the column region from node src.
    TableBuilder input({}, Table{{ValueNodeRef(NodeName("src"), ColumnName("region"))}, {}}, NodeName("in"));
    BreakdownBuilder b = input.breakdown(
        "SALES", {ColumnName("region")},
        {aggregation::Sum{ValueNodeRef(NodeName("amount"))}, aggregation::Avg{ValueNodeRef(NodeName("amount"))}},
        cond::True{}, {}, std::nullopt);
    // One key gives two levels: level 0 for the totals and level 1 for region.
    EXPECT_EQ(b.num_levels(), 2u);
    EXPECT_EQ(masked(b.fork_name().str()), "brk_fork_SALES_@*");
    EXPECT_EQ(b.aggregation_names().size(), 2u);
    EXPECT_EQ(masked(b.level_table(1).name().str()), "brk_with_derived_SALES_lvl1_@*");
    // The scalar column and the new name both reach to_table_ops: the result is named RENAMED and
    // its last column is 'one'.
    b.add_scalar_column(ColumnName("one"), pv::Int{1});
    b.set_breakdown_name(NodeName("RENAMED"));
    TableBuilder result = std::move(b).to_table_ops();
    EXPECT_EQ(result.name().str(), "RENAMED");
    EXPECT_EQ(result.list_current_columns().back().column().str(), "one");
}

}  // namespace
}  // namespace quelt
