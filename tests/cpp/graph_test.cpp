/*
 * Tests for the compact and pretty JSON form of graph nodes, the random name generator, and the
 * rules `build` uses for nodes that share a name. During a build, source nodes that read the same
 * data the same way merge into the first one, and references to the later names point to it. Nodes
 * of one name that differ are refused, with a message that names the differing field. The join
 * tests check `joined_columns`, `join_clash`, `import_clash` and `join_in_place` against each
 * other: right columns that meet a left name take a suffix, and a suffixed name that meets another
 * column is a clash.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "core/expression_helpers.hpp"
#include "core/graph_json.hpp"
#include "core/naming.hpp"
#include "core/table_builder.hpp"
#include "core/tree_json.hpp"
#include "core/tree_refs.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::graph_to_json;
using test::message_of;

// `EXPECT_TRUE` records a failed serialization without stopping the test, so `value()` is still
// called afterwards.
std::string node_json(Node node) {
    auto text = graph_to_json({std::move(node)}, json::Style::Compact);
    EXPECT_TRUE(text.ok());
    return text.value();
}

// A SqlValueNode with projection "x" and type Int; its column name is set only when `column` is
// given.
Node sql_node(std::string_view name, std::string_view view, std::optional<std::string> column = std::nullopt) {
    SqlValueNode record{"x", DataViewName(view), DataType::Int, std::nullopt};
    if (column) record.column_name = ColumnName(*column);
    return into_node(std::move(record), NodeName(name));
}

TEST(GraphJson, NodeKindForms) {
    struct Case {
        Node node;
        std::string json;
    };
    // The keys are given as b then a, and the HttpValueNode case expects {"a":1,"b":2}, so params
    // are written in key order.
    json::Object params = json::Object::from_unsorted({{"b", json::Value(2)}, {"a", json::Value(1)}});
    // Absent optionals are written as null, and a negative offset such as -5 is written as it is.
    // Metadata of std::nullopt drops the key; NodeMetadata{} gives {}; exclude_from_output appears
    // only when set. The metadata keys are written in key order.
    Case cases[] = {
        {Node{NodeName("t"),
              Table{{},
                    {op::Limit{std::nullopt, 10u}, op::Limit{-5, std::nullopt},
                     op::WithRowNumber{ColumnName("n"), std::nullopt}, op::Sort{}}},
              std::nullopt},
         R"([{"name":"t","spec":{"type":"Table","value_nodes":[],"table_operations":[{"Limit":{"offset":null,"limit":10}},)"
         R"({"Limit":{"offset":-5,"limit":null}},{"WithRowNumber":["n",null]},{"Sort":[]}]}}])"},
        {sql_node("s", "v"),
         R"([{"name":"s","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"v","data_type":"Int","column_name":null}}])"},
        {into_node(HttpValueNode{params, DataViewName("fx"), DataType::Float, ColumnName("rate")}, NodeName("h")),
         R"([{"name":"h","spec":{"type":"HttpValueNode","params":{"a":1,"b":2},"data_view_name":"fx","data_type":"Float","column_name":"rate"}}])"},
        {Node{NodeName("u"), Union{{NodeName("a")}, std::nullopt}, NodeMetadata{std::nullopt, false}},
         R"([{"name":"u","spec":{"type":"Union","inputs":["a"],"columns":null},"metadata":{"exclude_from_output":false}}])"},
        {Node{NodeName("m"), Fork{{ValueNodeRef(NodeName("t"), ColumnName("a"))}}, NodeMetadata{"user", true}},
         R"([{"name":"m","spec":{"type":"Fork","value_nodes":[["t","a"]]},"metadata":{"exclude_from_output":true,"source":"user"}}])"},
        {Node{NodeName("e"), Fork{}, NodeMetadata{}},
         R"([{"name":"e","spec":{"type":"Fork","value_nodes":[]},"metadata":{}}])"},
        // Default-made specifications hold real values: the True filter, a null default.
        {Node{NodeName("g"), GroupBy{}, std::nullopt},
         R"([{"name":"g","spec":{"type":"GroupBy","attributes":[],"value_nodes":[],"filter":"True"}}])"},
        {Node{NodeName("d"), DerivedNode{}, std::nullopt},
         R"([{"name":"d","spec":{"type":"DerivedNode","rule_set":{"rules":[],"default":{"Value":{"Null":"String"}}},)"
         R"("depend_on":[],"column_name":null}}])"},
        {Node{NodeName("p"),
              Unpivot{{ValueNodeRef(NodeName("id"))},
                      {ColumnMapping{mapping::ByName{ValueNodeRef(NodeName("a"))}, ColumnName("x")},
                       ColumnMapping{mapping::ByDataType{DataType::Date, {}}, ColumnName("y")}},
                      ColumnName("w"),
                      std::nullopt,
                      std::nullopt,
                      std::nullopt},
              std::nullopt},
         R"([{"name":"p","spec":{"type":"Unpivot","retained_columns":["id"],"column_mappings":[{"source":{"ByName":"a"},"target_column":"x"},)"
         R"({"source":{"ByDataType":{"data_type":"Date","potential_sources":[]}},"target_column":"y"}],)"
         R"("write_unpivoted_column_name":"w","write_unpivoted_column_type":null,"attribute_index_name":null,"index_name":null}}])"},
    };
    // Each node is moved into `node_json`, so the cases array is not usable after this loop.
    for (auto& c : cases) EXPECT_EQ(node_json(std::move(c.node)), c.json);
    // An empty graph gives "[]" even in the pretty style.
    EXPECT_EQ(graph_to_json({}, json::Style::Pretty).value(), "[]");
}

TEST(Naming, PrefixAtAndSevenAlphabetCharacters) {
    std::regex shape("join_x@[A-Za-z0-9]{7}");
    // One counter per character of `kNameAlphabet`, indexed by its position there.
    std::array<int, 62> counts{};
    for (int i = 0; i < 20000; ++i) {
        std::string name = gen_rand_id("join_x");
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        // `substr(7)` skips "join_x@" (six characters of prefix plus "@"), leaving the seven
        // random characters.
        for (char c : name.substr(7)) counts[kNameAlphabet.find(c)]++;
    }
    // 140,000 draws: every character near 2,258 (a loose bound against a skewed mapping).
    for (int c : counts) {
        EXPECT_GT(c, 1900);
        EXPECT_LT(c, 2650);
    }
    // Two names with an empty prefix differ, so the random part varies between calls.
    EXPECT_NE(gen_rand_id(""), gen_rand_id(""));
}

TEST(Build, RemovesDuplicateNamesAndMergesSourceReaders) {
    Builder builder;
    // "first" and "second" read the same column (c) of the same view; "other" another view.
    for (auto [name, view] : {std::pair{"first", "v"}, std::pair{"second", "v"}, std::pair{"other", "w"}}) {
        // Each entry pairs the reference a table reads with the node that supplies it. Here
        // "first" and "second" are identical apart from their names.
        builder.source_nodes.emplace_back(ValueNodeRef(NodeName(name), ColumnName("c")), sql_node(name, view, "c"));
    }
    // A later node that repeats a node of its name is dropped.
    builder.source_nodes.emplace_back(ValueNodeRef(NodeName("first")), sql_node("first", "v", "c"));
    TableBuilder t = std::move(builder).to_table();
    // The filter reads "second", so the test also checks that references inside operations are
    // redirected when nodes merge.
    t.filter_in_place(cond::Equals{node_ref(ValueNodeRef(NodeName("second"), ColumnName("c"))), col("x"), false});
    std::vector<Node> nodes = std::move(t).build().value();

    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name.view(), "first");
    EXPECT_EQ(std::get<SqlValueNode>(nodes[0].spec).data_view_name.view(), "v");  // the first "first" wins
    EXPECT_EQ(nodes[1].name.view(), "other");
    const Table& table = std::get<Table>(nodes[2].spec);
    std::vector<std::string> nodes_read;
    for (const auto& r : tree::collect_refs(table)) nodes_read.push_back(r.node().str());
    // Value nodes first.c, second.c, other.c and "first" become first, first, other, first. The
    // filter's "second" becomes "first", and col("x") names no node, which gives "".
    EXPECT_EQ(nodes_read, (std::vector<std::string>{"first", "first", "other", "first", "first", ""}));
}

TEST(Build, HttpKeyUsesItsStoredColumnName) {
    Builder builder;
    for (auto name : {"h1", "h2"}) {
        builder.source_nodes.emplace_back(
            ValueNodeRef(NodeName(name), ColumnName("rate")),
            into_node(HttpValueNode{{}, DataViewName("fx"), DataType::Float, ColumnName("rate")}, NodeName(name)));
    }
    // The two HTTP nodes match in view, params, type and column, so h2 merges into h1 and the
    // graph holds h1 plus the table.
    std::vector<Node> nodes = std::move(builder).to_table().build().value();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(tree::to_json(std::get<Table>(nodes[1].spec).value_nodes), R"([["h1","rate"],["h1","rate"]])");
}

TEST(Build, EmptyBuilderIsOneTable) {
    // A default TableBuilder builds one empty Table node with a "default_uninit_table@" name.
    std::vector<Node> nodes = TableBuilder().build().value();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0].name.str().starts_with("default_uninit_table@"));
    EXPECT_EQ(tree::to_json(std::get<Table>(nodes[0].spec)),
              R"({"type":"Table","value_nodes":[],"table_operations":[]})");
}

// ---- nodes that share a name ------------------------------------------------------------

Node sql_column(std::string_view view, std::string projection = "region", DataType type = DataType::String) {
    // Every node here is named "region"; only the view, projection and type vary, so each case
    // isolates one field.
    return into_node(SqlValueNode{std::move(projection), DataViewName(view), type, ColumnName("region")},
                     NodeName("region"));
}
Node http_column(std::string_view view, json::Object params) {
    return into_node(HttpValueNode{std::move(params), DataViewName(view), DataType::String, ColumnName("region")},
                     NodeName("region"));
}
// Params for HTTP nodes: day(1) against day(2) makes two otherwise equal nodes differ only in
// params.
json::Object day(int d) { return json::Object::from_unsorted({{"day", json::Value(d)}}); }

// An empty `error` means the two nodes count as the same source: the build keeps `first` and drops
// `later`.
struct ClashCase {
    const char* label;
    Node first;
    Node later;
    std::string error;  // empty: the graph builds, with the first node only
};

class SourceNameClash : public ::testing::TestWithParam<ClashCase> {};

TEST_P(SourceNameClash, BuildRefusesDifferentSourceNodesOfOneName) {
    const ClashCase& c = GetParam();
    // The table is named "t", so a successful build has two nodes: the kept "region" node and the
    // table.
    const TableBuilder t({c.first, c.later}, Table{}, NodeName("t"));
    // The build runs on a copy because `t` is written and emitted again below.
    auto built = TableBuilder(t).build();
    json::Buffer out;
    json::Writer w(out);
    auto written = write_built_graph(w, t);
    if (c.error.empty()) {
        ASSERT_TRUE(built.ok()) << built.error();
        ASSERT_EQ(built.value().size(), 2u);
        // The first node wins, including its metadata, as the "same_source_other_metadata" case
        // shows.
        EXPECT_EQ(node_json(built.value()[0]), node_json(c.first));
        EXPECT_TRUE(written);
        return;
    }
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
    // A refused graph fails `write_built_graph` with kind Build and the build's own message, and
    // writes nothing to the buffer.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure().kind, GraphError::Kind::Build);
    EXPECT_EQ(written.failure().message, c.error);
    EXPECT_EQ(out.str(), "");
    // Emission on the way (a join's sides) keeps both, so that the final build still sees them.
    EXPECT_EQ(TableBuilder(t).emit_nodes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceNameClash,
    ::testing::Values(
        ClashCase{"same_node_twice", sql_column("sales"), sql_column("sales"), ""},
        ClashCase{"same_http_node_twice", http_column("fx", day(1)), http_column("fx", day(1)), ""},
        ClashCase{"same_source_other_metadata", sql_column("sales"),
                  Node{NodeName("region"), sql_column("sales").spec, NodeMetadata{"user", true}}, ""},
        ClashCase{"later_node_of_another_kind", sql_column("sales"), Node{NodeName("region"), Fork{}, std::nullopt},
                  "Two different nodes are named 'region': one is a SqlValueNode, the other a Fork; give them "
                  "distinct names"},
        ClashCase{"same_table_twice", Node{NodeName("region"), Table{{ValueNodeRef(NodeName("a"))}, {}}, std::nullopt},
                  Node{NodeName("region"), Table{{ValueNodeRef(NodeName("a"))}, {}}, std::nullopt}, ""},
        ClashCase{"tables_with_other_operations",
                  Node{NodeName("region"), Table{{}, {op::Limit{std::nullopt, 1}}}, std::nullopt},
                  Node{NodeName("region"), Table{{}, {op::Limit{std::nullopt, 2}}}, std::nullopt},
                  "Two different nodes are named 'region': both are Table nodes but differ in table_operations; "
                  "give them distinct names"},
        ClashCase{"different_data_view", sql_column("sales"), sql_column("rates"),
                  "Two different source columns are named 'region': one reads data view 'sales', the other data "
                  "view 'rates'; give the columns distinct names"},
        ClashCase{"different_projection", sql_column("sales"), sql_column("sales", "UPPER(region)"),
                  "Two different source columns are named 'region': both read data view 'sales' but differ in "
                  "sql_projection; give the columns distinct names"},
        ClashCase{"different_data_type", sql_column("sales"), sql_column("sales", "region", DataType::Int),
                  "Two different source columns are named 'region': both read data view 'sales' but differ in "
                  "data_type; give the columns distinct names"},
        ClashCase{"http_params", http_column("fx", day(1)), http_column("fx", day(2)),
                  "Two different source columns are named 'region': both read data view 'fx' but differ in "
                  "params; give the columns distinct names"},
        ClashCase{"sql_and_http", sql_column("fx"), http_column("fx", {}),
                  "Two different source columns are named 'region': both read data view 'fx' but one is a "
                  "SqlValueNode, the other a HttpValueNode; give the columns distinct names"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(SourceNameClash, FirstClashIsReportedAndTheBuilderKept) {
    // The two "a" nodes merge, then "b" clashes with "a", so the error names views a and b and
    // never reaches "c".
    TableBuilder t({sql_column("a"), sql_column("a"), sql_column("b"), sql_column("c")}, Table{}, NodeName("t"));
    auto built = std::move(t).build();
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().find("data view 'a', the other data view 'b'"), std::string::npos);
    // A refused build leaves the builder as it was, so `t` is read after the move.
    EXPECT_EQ(t.nodes().size(), 4u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(t.name().view(), "t");
}

// ---- join suffixes ------------------------------------------------------------------------

TableBuilder reading(const std::vector<std::string>& columns) {
    std::vector<ValueNodeRef> refs;
    for (const auto& c : columns) refs.emplace_back(NodeName("src"), ColumnName(c));
    Builder builder;
    builder.with_source_columns(refs);
    return std::move(builder).to_table();
}

std::vector<std::string> names_of(const std::vector<ColumnName>& columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) out.push_back(c.str());
    return out;
}

using Names = std::vector<std::string>;

struct JoinCase {
    const char* label;
    Names left;
    Names right;
    JoinMode mode;
    const char* suffix;
    Names columns;
    // The clash is written as "resulting name/right column", e.g. "region_r/region".
    const char* clash;  // "column/right column", or "" for none
};

class JoinedColumnsCases : public ::testing::TestWithParam<JoinCase> {};

// The expected `columns` list the left columns, then the right columns in their own order, each
// right name that already appears on the left taking the suffix. The first suffixed name that
// meets another output column is the clash. Semi and Anti joins output no right columns, and
// repeated names that took no suffix are no clash.
TEST_P(JoinedColumnsCases, NamesTheFirstSuffixClash) {
    const JoinCase& c = GetParam();
    TableBuilder left = reading(c.left);
    TableBuilder right = reading(c.right);
    JoinedColumns joined = joined_columns(left.list_current_columns(), right.list_current_columns(), c.mode, c.suffix);
    EXPECT_EQ(names_of(joined.columns), c.columns);
    std::string clash = joined.clash ? joined.clash->column.str() + "/" + joined.clash->right_column.str() : "";
    EXPECT_EQ(clash, c.clash);

    // `join_clash` reports an error exactly when `joined_columns` finds a clash.
    auto message = left.join_clash(right, c.mode, std::string(c.suffix));
    EXPECT_EQ(!message.ok(), joined.clash.has_value());
    // The join's table reads exactly these columns.
    left.join_in_place(std::move(right), c.mode, {}, std::string(c.suffix));
    Names read;
    for (const auto& r : left.table().value_nodes) read.push_back(r.column().str());
    EXPECT_EQ(read, c.columns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinedColumnsCases,
    ::testing::Values(
        JoinCase{
            "no_clash", {"id", "amount"}, {"id", "rate"}, JoinMode::Inner, "_r", {"id", "amount", "id_r", "rate"}, ""},
        JoinCase{"suffixed_meets_left",
                 {"region", "region_r"},
                 {"region"},
                 JoinMode::Left,
                 "_r",
                 {"region", "region_r", "region_r"},
                 "region_r/region"},
        JoinCase{"suffixed_meets_earlier_right",
                 {"region"},
                 {"region_r", "region"},
                 JoinMode::Inner,
                 "_r",
                 {"region", "region_r", "region_r"},
                 "region_r/region"},
        JoinCase{"suffixed_meets_later_right",
                 {"region"},
                 {"region", "region_r"},
                 JoinMode::Inner,
                 "_r",
                 {"region", "region_r", "region_r"},
                 "region_r/region"},
        JoinCase{"two_suffixed_alike", {"x"}, {"x", "x"}, JoinMode::Full, "_r", {"x", "x_r", "x_r"}, "x_r/x"},
        JoinCase{"first_clash_in_output_order",
                 {"a", "b", "b_r", "a_r"},
                 {"b", "a"},
                 JoinMode::Inner,
                 "_r",
                 {"a", "b", "b_r", "a_r", "b_r", "a_r"},
                 "b_r/b"},
        JoinCase{"semi_outputs_no_right_column",
                 {"region", "region_r"},
                 {"region"},
                 JoinMode::Semi,
                 "_r",
                 {"region", "region_r"},
                 ""},
        JoinCase{"anti_outputs_no_right_column",
                 {"region", "region_r"},
                 {"region"},
                 JoinMode::Anti,
                 "_r",
                 {"region", "region_r"},
                 ""},
        JoinCase{"repeats_without_a_suffix_are_no_clash",
                 {"a", "a"},
                 {"b", "b"},
                 JoinMode::Inner,
                 "_r",
                 {"a", "a", "b", "b"},
                 ""}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(JoinClash, MessagesNameTheColumnAndTheRemedy) {
    TableBuilder left = reading({"region", "region_right"});
    TableBuilder right = reading({"region"});
    // With no suffix given, "_right" is used; the message names the resulting column, the right
    // column and the suffix.
    EXPECT_EQ(message_of(left.join_clash(right, JoinMode::Left, std::nullopt)),
              "Joining would give two columns named 'region_right': the right column 'region' takes the suffix "
              "'_right' and meets another column of that name; choose another suffix");
    // With the suffix "_2", region becomes region_2, which nothing else is named, so there is no
    // clash.
    EXPECT_EQ(message_of(left.join_clash(right, JoinMode::Left, "_2")), std::nullopt);
    // `import_clash` uses the same "_right" suffix but words its remedy as renaming a column
    // first.
    EXPECT_EQ(message_of(left.import_clash(right, JoinMode::Left)),
              "Importing columns would give two columns named 'region_right': the right column 'region' takes the "
              "join suffix '_right' and meets another column of that name; rename one of them first");
    // An Anti join outputs no right columns, so importing cannot clash.
    EXPECT_EQ(message_of(left.import_clash(right, JoinMode::Anti)), std::nullopt);
}

}  // namespace
}  // namespace quelt
