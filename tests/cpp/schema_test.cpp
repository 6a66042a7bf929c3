/*
 * Checks the JSON schema that schema_json() exports, parsed once and then navigated by small
 * helpers. member and alternative_fields throw std::out_of_range on a missing key or alternative,
 * so a gap fails the test with a named message. The tests tie the alternative counts of each union
 * to the matching C++ variant sizes. They also pin the serialized form of a few field types and
 * the defaulted flag on the Breakdown's fields.
 */
#include "tools/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json_reader.hpp"

namespace quelt::schema {
namespace {

const json::Value& member(const json::Value& object, std::string_view key) {
    // Throws from as<json::Object>() if the value is not an object; otherwise find returns null
    // for an absent key.
    const json::Value* found = object.as<json::Object>().find(key);
    if (!found) throw std::out_of_range("no member " + std::string(key));
    return *found;
}

const json::Value& exported() {
    // Function-local static: parsed on first use and shared by every test afterwards.
    static const json::Value schema = json::parse(schema_json()).value();
    return schema;
}

// The fields of one alternative of a union, by name.
const json::Array& alternative_fields(std::string_view union_name, std::string_view name) {
    // Linear search over the union's alternatives; the first one with a matching name wins.
    for (const json::Value& alternative : member(member(exported(), "unions"), union_name).as<json::Array>()) {
        if (member(alternative, "name").as<std::string>() == name)
            return member(alternative, "fields").as<json::Array>();
    }
    throw std::out_of_range("no alternative " + std::string(name));
}

TEST(Schema, OneEntryPerAlternativeAndNodeKind) {
    const json::Value& unions = member(exported(), "unions");
    EXPECT_EQ(member(unions, "Expression").as<json::Array>().size(), std::variant_size_v<ExpressionVariant>);
    EXPECT_EQ(member(unions, "Condition").as<json::Array>().size(), std::variant_size_v<ConditionVariant>);
    EXPECT_EQ(member(unions, "LevelOperation").as<json::Array>().size(), std::variant_size_v<LevelOperation>);
    // Every built-in kind but the stand-in for generic ones, in variant order.
    const json::Array& nodes = member(exported(), "nodes").as<json::Array>();
    ASSERT_EQ(nodes.size(), std::variant_size_v<NodeSpec> - 1);
    // The first and last entries pin both ends of the variant order.
    EXPECT_EQ(member(nodes.front(), "name").as<std::string>(), SqlValueNode::name);
    EXPECT_EQ(member(nodes.back(), "name").as<std::string>(), Unpivot::name);
}

TEST(Schema, FieldTypes) {
    // Over's order_by: optional pair of a list of expressions and sort options.
    const json::Array& over = alternative_fields("Expression", "Over");
    // Index 2 is Over's third field.
    EXPECT_EQ(json::to_string(over.at(2)),
              R"({"name":"order_by","type":{"optional":{"tuple":[{"list":"Expression"},"SortOptions"]}}})");
    // Tuple fields have no names; the C++ integer type gives the scalar.
    EXPECT_EQ(json::to_string(json::Value(alternative_fields("AggExpression", "Variance"))),
              R"([{"name":null,"type":"Expression"},{"name":null,"type":"uint8"}])");
    // A Unit alternative has no fields.
    const json::Value& len = member(member(exported(), "unions"), "AggExpression").as<json::Array>().at(11);
    EXPECT_EQ(json::to_string(len), R"({"name":"Len","shape":"Unit"})");
}

TEST(Schema, DefaultedMembersOfTheBreakdown) {
    const json::Array& fields =
        member(member(member(exported(), "generic_nodes"), "Breakdown"), "fields").as<json::Array>();
    // Five fields, so index 4 is the last one, level_operations.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(
        json::to_string(fields[4]),
        R"({"defaulted":true,"name":"level_operations","type":{"list":{"tuple":[{"optional":"LevelRange"},"LevelOperation"]}}})");
    // A field without a default has no "defaulted" key at all, rather than a false one.
    EXPECT_EQ(fields[3].as<json::Object>().find("defaulted"), nullptr);
}

}  // namespace
}  // namespace quelt::schema
