/*
 * Tests parse: which JSON numbers become signed or unsigned integers or doubles, round trips
 * through the writer, duplicate keys, the depth limit, error messages, and large inputs. parse_ok
 * reports a failed parse as a test failure and still returns a value, so the remaining checks in a
 * case keep running.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json_writer.hpp"

namespace quelt::json {
namespace {

Value parse_ok(std::string_view text) {
    auto result = parse(text);
    EXPECT_TRUE(result.ok()) << result.error();
    // On failure it returns a null Value, so the comparison that follows also fails instead of
    // crashing.
    return result ? result.value() : Value();
}

TEST(JsonReader, Numbers) {
    struct Case {
        const char* text;
        Value expected;
    };
    // Non-negative integers, including "-0", become uint64, and negative ones become int64 down to
    // its minimum. Anything past those ranges becomes a double, and any fraction or exponent also
    // gives a double.
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"-0", std::uint64_t{0}},
        {"-1", std::int64_t{-1}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::uint64_t{9223372036854775807u}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        // Beyond 64 bits: doubles.
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1.0", 1.0},
        {"-0.0", -0.0},
        {"1e2", 100.0},
        {"-2.5E-3", -0.0025},
        {R"([18446744073709551616, "18446744073709551616", -1e2])",
         Array{18446744073709551616.0, "18446744073709551616", -100.0}},
        // A quote escaped inside a string does not end it.
        {R"({"k\"99999999999999999999": 99999999999999999999})",
         Object::from_unsorted({{"k\"99999999999999999999", 99999999999999999999.0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v = parse_ok(c.text);
        // Value equality alone can treat -0.0 and 0.0 as equal.
        EXPECT_EQ(v, c.expected);
        // Also tells -0.0 from 0.0.
        EXPECT_EQ(to_string(v), to_string(c.expected));
    }
}

TEST(JsonReader, TextRoundTripsThroughWriter) {
    const char* texts[] = {
        R"({"a":[1,-2,2.5,"x\n\u0001é"],"b":null,"c":{"d":true,"e":false},"f":[],"g":{}})",
        R"("\"\\")",
        "[1e+100,5e-324,0.1]",
    };
    for (const char* text : texts) EXPECT_EQ(to_string(parse_ok(text)), text);
    EXPECT_EQ(parse_ok(R"("\u00e9\ud83d\ude00")"), Value("é😀"));
}

TEST(JsonReader, DuplicateKeysLastWins) {
    // A later value replaces an earlier one at each level, nested objects included. Keys are
    // written back sorted.
    Value v = parse_ok(R"({"b":1,"a":2,"b":{"x":1,"x":[3]},"a":4})");
    EXPECT_EQ(to_string(v), R"({"a":4,"b":{"x":[3]}})");
}

// Up to kMaxDepth nested containers are read whatever the innermost one holds;
// one more fails.  (simdjson on its own would let an empty container through
// one level deeper than a non-empty one.)
TEST(JsonReader, DepthLimit) {
    struct Shape {
        const char* name;
        std::string open, innermost, close;
        bool innermost_is_container;
    };
    const Shape shapes[] = {
        {"arrays around a number", "[", "1", "]", false},
        {"arrays around an empty array", "[", "[]", "]", true},
        {"objects around a number", R"({"a":)", "1", "}", false},
        {"objects around an empty object", R"({"a":)", "{}", "}", true},
    };
    for (const auto& shape : shapes) {
        for (std::size_t depth : {kMaxDepth, kMaxDepth + 1}) {
            SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
            // An innermost container counts as one level itself, so one fewer wrapper keeps the
            // total at depth. For example, at kMaxDepth, kMaxDepth - 1 "[" wrappers go around
            // "[]".
            std::size_t wrappers = shape.innermost_is_container ? depth - 1 : depth;
            std::string text;
            for (std::size_t i = 0; i < wrappers; ++i) text += shape.open;
            text += shape.innermost;
            for (std::size_t i = 0; i < wrappers; ++i) text += shape.close;
            auto result = parse(text);
            if (depth <= kMaxDepth) {
                EXPECT_TRUE(result.ok()) << result.error();
            } else {
                ASSERT_FALSE(result.ok());
                EXPECT_NE(result.error().find("too deep"), std::string::npos) << result.error();
            }
        }
    }
}

TEST(JsonReader, Errors) {
    struct Case {
        std::string text;
        const char* message_part;
    };
    // Among these, "[01]" has a leading zero, "1e400" is out of double range, and the UTF-8 cases
    // are a lone 0xff byte, a truncated two-byte sequence, and an encoded surrogate.
    const Case cases[] = {
        {"", "Empty"},
        {"[1,2", "improper structure"},
        {R"({"a":1)", "improper structure"},
        {"[1] x", "improper structure"},
        {"[1,]", "improper structure"},
        {"tru", "atom"},
        {"\"\xff\"", "UTF-8"},
        {"\"\xc3\"", "UTF-8"},
        {"[\"\xed\xa0\x80\"]", "UTF-8"},
        {"[01]", "number"},
        {"1e400", "number"},
        {"[012345678901234567890123]", "number"},
        {R"("\x")", "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse(c.text);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
    }
}

// Large documents take a separate path from small ones; both must agree.
TEST(JsonReader, LargeAndSmallDocuments) {
    std::string text = "[";
    // 200000 entries make the text a large document; the final value past uint64 checks the double
    // fallback on that path.
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + ",";
    text += "18446744073709551616]";
    Value v = parse_ok(text);
    ASSERT_TRUE(v.is<Array>());
    EXPECT_EQ(v.as<Array>().size(), 200001u);
    EXPECT_EQ(v.as<Array>()[199999], Value(199999));
    EXPECT_EQ(v.as<Array>().back(), Value(18446744073709551616.0));
    // A tiny document goes through the small path.
    EXPECT_EQ(parse_ok("[7]"), Value(Array{7}));
}

}  // namespace
}  // namespace quelt::json
