#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "core/expression_helpers.hpp"
#include "core/naming.hpp"
#include "core/table_builder.hpp"
#include "core/tree_json.hpp"
#include "core/tree_refs.hpp"

namespace quelt {
namespace {

std::string node_json(Node node) {
    auto text = graph_to_json({std::move(node)}, json::Style::Compact);
    EXPECT_TRUE(text.ok());
    return text.value();
}

Node sql_node(std::string name, std::string view, std::optional<std::string> column = std::nullopt) {
    SqlValueNode record{"x", DataViewName(view), DataType::Int, std::nullopt};
    if (column) record.column_name = ColumnName(*column);
    return into_node(std::move(record), NodeName(name));
}

TEST(GraphJson, NodeKindForms) {
    struct Case {
        Node node;
        std::string json;
    };
    json::Object params = json::Object::from_unsorted({{"b", json::Value(2)}, {"a", json::Value(1)}});
    Case cases[] = {
        {Node{NodeName("t"), Table{{}, {op::Limit{std::nullopt, 10u}, op::Limit{-5, std::nullopt},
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
        {Node{NodeName("e"), Fork{}, NodeMetadata{}}, R"([{"name":"e","spec":{"type":"Fork","value_nodes":[]},"metadata":{}}])"},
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
                      ColumnName("w"), std::nullopt, std::nullopt, std::nullopt},
              std::nullopt},
         R"([{"name":"p","spec":{"type":"Unpivot","retained_columns":["id"],"column_mappings":[{"source":{"ByName":"a"},"target_column":"x"},)"
         R"({"source":{"ByDataType":{"data_type":"Date","potential_sources":[]}},"target_column":"y"}],)"
         R"("write_unpivoted_column_name":"w","write_unpivoted_column_type":null,"attribute_index_name":null,"index_name":null}}])"},
    };
    for (auto& c : cases) EXPECT_EQ(node_json(std::move(c.node)), c.json);
    EXPECT_EQ(graph_to_json({}, json::Style::Pretty).value(), "[]");
}

TEST(Naming, PrefixAtAndSevenAlphabetCharacters) {
    std::regex shape("join_x@[A-Za-z0-9]{7}");
    std::array<int, 62> counts{};
    for (int i = 0; i < 20000; ++i) {
        std::string name = gen_rand_id("join_x");
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        for (char c : name.substr(7)) counts[kNameAlphabet.find(c)]++;
    }
    // 140,000 draws: every character near 2,258 (a loose bound against a skewed mapping).
    for (int c : counts) {
        EXPECT_GT(c, 1900);
        EXPECT_LT(c, 2650);
    }
    EXPECT_NE(gen_rand_id(""), gen_rand_id(""));
}

TEST(Build, RemovesDuplicateNamesAndMergesSourceReaders) {
    Builder builder;
    // "first" and "second" read the same column (c) of the same view; "other" another view.
    for (auto [name, view] : {std::pair{"first", "v"}, std::pair{"second", "v"}, std::pair{"other", "w"}}) {
        builder.source_nodes.emplace_back(ValueNodeRef(NodeName(name), ColumnName("c")), sql_node(name, view, "c"));
    }
    builder.source_nodes.emplace_back(ValueNodeRef(NodeName("first")), sql_node("first", "elsewhere"));
    TableBuilder t = std::move(builder).to_table();
    t.filter_in_place(cond::Equals{node_ref(ValueNodeRef(NodeName("second"), ColumnName("c"))), col("x"), false});
    std::vector<Node> nodes = std::move(t).build();

    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name.view(), "first");
    EXPECT_EQ(std::get<SqlValueNode>(nodes[0].spec).data_view_name.view(), "v");  // the first "first" wins
    EXPECT_EQ(nodes[1].name.view(), "other");
    const Table& table = std::get<Table>(nodes[2].spec);
    std::vector<std::string> nodes_read;
    for (const auto& r : tree::collect_refs(table)) nodes_read.push_back(r.node().str());
    EXPECT_EQ(nodes_read, (std::vector<std::string>{"first", "first", "other", "first", "first", ""}));
}

TEST(Build, HttpKeyUsesItsStoredColumnName) {
    Builder builder;
    for (auto name : {"h1", "h2"}) {
        builder.source_nodes.emplace_back(
            ValueNodeRef(NodeName(name), ColumnName("rate")),
            into_node(HttpValueNode{{}, DataViewName("fx"), DataType::Float, ColumnName("rate")}, NodeName(name)));
    }
    std::vector<Node> nodes = std::move(builder).to_table().build();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(tree::to_json(std::get<Table>(nodes[1].spec).value_nodes), R"([["h1","rate"],["h1","rate"]])");
}

TEST(Build, EmptyBuilderIsOneTable) {
    std::vector<Node> nodes = TableBuilder().build();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0].name.str().starts_with("default_uninit_table@"));
    EXPECT_EQ(tree::to_json(std::get<Table>(nodes[0].spec)),
              R"({"type":"Table","value_nodes":[],"table_operations":[]})");
}

}  // namespace
}  // namespace quelt
