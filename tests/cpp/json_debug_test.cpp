#include "core/json_debug.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quelt::json {
namespace {

TEST(JsonDebug, Values) {
    struct Case {
        Value value;
        const char* debug;
    };
    // Integers print with no decimal point, while doubles always show a fraction or an exponent (1
    // versus 2.0). from_unsorted sorts the keys, so "b", "a" prints "a" first.
    const Case cases[] = {
        {Value(), "Null"},
        {true, "Bool(true)"},
        {false, "Bool(false)"},
        {1, "Number(1)"},
        {-5, "Number(-5)"},
        {std::uint64_t{18446744073709551615u}, "Number(18446744073709551615)"},
        {2.0, "Number(2.0)"},
        {1.5, "Number(1.5)"},
        {1e100, "Number(1e+100)"},
        {"a\"b", R"(String("a\"b"))"},
        {Array{}, "Array []"},
        {Array{1, Value()}, "Array [Number(1), Null]"},
        {Object{}, "Object {}"},
        {Object::from_unsorted({{"b", true}, {"a", Value()}}), R"(Object {"a": Null, "b": Bool(true)})"},
        {Array{Object::from_unsorted({{"k", Array{"v"}}})}, R"(Array [Object {"k": Array [String("v")]}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.value), c.debug);
}

TEST(JsonDebug, Map) {
    // A bare Object prints without the "Object " prefix that it gets when held in a Value.
    EXPECT_EQ(debug_string(Object{}), "{}");
    EXPECT_EQ(debug_string(Object::from_unsorted({{"page", 1}, {"q", "x"}})),
              R"({"page": Number(1), "q": String("x")})");
}

TEST(JsonDebug, Quoting) {
    struct Case {
        std::string raw;
        const char* quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"\b\f", R"("\u{8}\u{c}")"},
        {"'é€😀", "\"'é€😀\""},
    };
    for (const auto& c : cases) {
        // out starts non-empty to check that the function appends rather than overwrites.
        std::string out = "<";
        append_debug_quoted(out, c.raw);
        EXPECT_EQ(out, std::string("<") + c.quoted);
    }
}

}  // namespace
}  // namespace quelt::json
