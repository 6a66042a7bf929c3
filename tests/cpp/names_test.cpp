/*
 * Tests the name types NodeName and ColumnName: byte-wise comparison, matching hashes, and shared
 * text across copies and conversions. It also checks the exact text round trip of the DataType and
 * JoinMode enums, and the JSON forms, reading, equality, hashing and debug text of ValueNodeRef.
 * write renders one ref through a compact Writer.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/data_type.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/names.hpp"
#include "core/tree_read.hpp"
#include "core/value_node_ref.hpp"
#include "support.hpp"

namespace quelt {
namespace {

using test::data_type_from_name;
using test::join_mode_from_name;

TEST(Names, CompareByBytesAndHashAlike) {
    NodeName a("orders"), b(std::string("orders"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<NodeName>{}(a), std::hash<NodeName>{}(b));
    EXPECT_NE(NodeName("Orders"), a);
    // Comparison is by raw bytes, so "B" (0x42) sorts before "a" (0x61).
    EXPECT_LT(NodeName("B"), NodeName("a"));
    EXPECT_LT(NodeName("z"), NodeName("\xc3\xa9"));  // bytes compare unsigned
    EXPECT_TRUE(NodeName("").empty());
    EXPECT_EQ(NodeName(), NodeName(""));
}

TEST(Names, CopiesAndConversionsShareTheText) {
    NodeName node("amount");
    NodeName copy = node;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    ColumnName column = to_column_name(node);
    // Equal data pointers show that the copy and the conversion reuse the same text.
    EXPECT_EQ(copy.view().data(), node.view().data());
    EXPECT_EQ(column.view().data(), node.view().data());
    EXPECT_EQ(column.str(), "amount");
}

TEST(Enums, NamesRoundTripExactly) {
    // Each index is cast to the enum, so this relies on the names array being in the enum's value
    // order from 0.
    for (std::size_t i = 0; i < kDataTypeNames.size(); ++i) {
        auto t = static_cast<DataType>(i);
        EXPECT_EQ(data_type_from_name(name_of(t)), t);
    }
    for (std::size_t i = 0; i < kJoinModeNames.size(); ++i) {
        auto m = static_cast<JoinMode>(i);
        EXPECT_EQ(join_mode_from_name(name_of(m)), m);
    }
    EXPECT_EQ(name_of(DataType::DateTime), "DateTime");
    EXPECT_EQ(name_of(JoinMode::Semi), "Semi");
    // Lookup is case-sensitive: lowercase names find nothing.
    EXPECT_FALSE(data_type_from_name("datetime"));
    EXPECT_FALSE(join_mode_from_name("semi"));
}

std::string write(const ValueNodeRef& r) {
    json::Buffer out;
    json::Writer w(out);
    r.write_json(w);
    return out.str();
}

TEST(ValueNodeRef, JsonForms) {
    // One string is written when the node and column names are equal or the node name is empty;
    // otherwise a two-element array.
    EXPECT_EQ(write(ValueNodeRef(NodeName("orders"), ColumnName("orders"))), R"("orders")");
    EXPECT_EQ(write(ValueNodeRef(NodeName(""), ColumnName("x"))), R"("x")");
    EXPECT_EQ(write(ValueNodeRef(NodeName("orders"), ColumnName("x"))), R"(["orders","x"])");
    EXPECT_EQ(write(ValueNodeRef(NodeName("amount"))), R"("amount")");
}

TEST(ValueNodeRef, ReadsStringsAndPairs) {
    struct Case {
        const char* text;
        const char* node;
        const char* column;
    };
    // A single string sets both node and column to it, and empty names in a pair are accepted.
    for (const Case& c : {Case{R"("x")", "x", "x"}, Case{R"(["a","b"])", "a", "b"}, Case{R"(["",""])", "", ""}}) {
        auto ref = tree::read_value_node_ref(c.text);
        ASSERT_TRUE(ref.ok()) << c.text;
        EXPECT_EQ(ref.value(), ValueNodeRef(NodeName(c.node), ColumnName(c.column))) << c.text;
    }
}

TEST(ValueNodeRef, RejectsOtherShapes) {
    for (const char* text : {"5", R"(["a"])", R"(["a","b","c"])", R"(["a",1])", R"({"a":"b"})", "null", "[]"}) {
        auto ref = tree::read_value_node_ref(text);
        ASSERT_FALSE(ref.ok()) << text;
        // Every rejected shape gives the same message.
        EXPECT_EQ(ref.error(), "data did not match any variant of untagged enum Raw");
    }
}

TEST(ValueNodeRef, EqualityHashingAndDebug) {
    std::unordered_set<ValueNodeRef> refs{ValueNodeRef(NodeName("a"), ColumnName("b")),
                                          ValueNodeRef(NodeName("a"), ColumnName("b")),
                                          ValueNodeRef(NodeName("b"), ColumnName("a"))};
    // The duplicate pair collapses, but swapping node and column gives a different ref.
    EXPECT_EQ(refs.size(), 2u);
    ValueNodeRef r(NodeName("a"), ColumnName("b"));
    // set_node replaces only the node, and the column stays "b".
    r.set_node(NodeName("c"));
    EXPECT_EQ(r.debug_string(), R"(NodeRef("c", "b"))");
}

}  // namespace
}  // namespace quelt
