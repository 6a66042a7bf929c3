/*
 * Tests the JSON output: to_string in compact and pretty styles, append_float, append_quoted, and
 * the streaming Writer that writes into a Buffer. The checks cover key order, float text and
 * non-finite numbers, escaping of special bytes at every offset of the writer's block-wise scan,
 * long names, and a buffer that grows from empty. reference_quoted escapes byte by byte and gives
 * the expected output, against which the writer and names made with ColumnName or NodeName are
 * compared.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace quelt::json {
namespace {

// Builds an Object through from_unsorted, so the members end up sorted by key.
Object object(std::vector<Object::Member> members) { return Object::from_unsorted(std::move(members)); }

TEST(JsonWriter, CompactAndPrettyLayout) {
    struct Case {
        Value value;
        std::string compact;
        std::string pretty;
    };
    // Pretty output indents two spaces per level and puts a space after each colon. Empty
    // containers stay "[]" and "{}" in both styles.
    const Case cases[] = {
        {Value(), "null", "null"},
        {true, "true", "true"},
        {"x", R"("x")", R"("x")"},
        {Array{}, "[]", "[]"},
        {Object{}, "{}", "{}"},
        {Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
         "[-9223372036854775808,18446744073709551615]", "[\n  -9223372036854775808,\n  18446744073709551615\n]"},
        {object({{"c", Array{}}, {"b", Object{}}, {"a", Array{1, 2.0}}}), R"({"a":[1,2.0],"b":{},"c":[]})",
         "{\n"
         "  \"a\": [\n"
         "    1,\n"
         "    2.0\n"
         "  ],\n"
         "  \"b\": {},\n"
         "  \"c\": []\n"
         "}"},
        {Array{Array{Array{}}, object({{"k", object({{"n", Value()}})}}), false}, R"([[[]],{"k":{"n":null}},false])",
         "[\n"
         "  [\n"
         "    []\n"
         "  ],\n"
         "  {\n"
         "    \"k\": {\n"
         "      \"n\": null\n"
         "    }\n"
         "  },\n"
         "  false\n"
         "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(to_string(c.value, Style::Compact), c.compact);
        EXPECT_EQ(to_string(c.value, Style::Pretty), c.pretty);
    }
}

TEST(JsonWriter, ObjectKeysInByteOrder) {
    Value v = object({{"é", 3}, {"a", 2}, {"B", 1}, {"", 0}});
    // Keys are ordered by raw bytes: "" before "B" (0x42), before "a" (0x61), before "é" (0xc3
    // 0xa9).
    EXPECT_EQ(to_string(v), R"({"":0,"B":1,"a":2,"é":3})");
}

TEST(JsonWriter, FloatText) {
    struct Case {
        double value;
        const char* text;
    };
    // Integral values written without an exponent get ".0", and exponents have at least two digits
    // (1e-07). 1e16 switches to exponent form, while 123456789012345680.0 stays in fixed form.
    const Case cases[] = {
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e100, "1e+100"},
        {1e16, "1e+16"},
        {1e-7, "1e-07"},
        {123456789012345680.0, "123456789012345680.0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_float(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonWriter, NonFiniteFloatsAsNull) {
    Buffer out;
    Writer writer(out);
    writer.begin_array();
    writer.number(std::numeric_limits<double>::infinity());
    writer.number(-std::numeric_limits<double>::infinity());
    writer.number(std::numeric_limits<double>::quiet_NaN());
    writer.end_array();
    // Infinities and NaN cannot be written as JSON numbers, so each is written as null.
    EXPECT_EQ(out.view(), "[null,null,null]");
}

// The text must read back as the same double and never look like an integer.
TEST(JsonWriter, FloatsRoundTrip) {
    // The fixed seed makes failures reproducible. Bit-casting random 64-bit patterns covers every
    // exponent, subnormals included, and the non-finite patterns are skipped.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 100000; ++i) {
        double d = std::bit_cast<double>(random());
        if (!std::isfinite(d)) continue;
        std::string out;
        append_float(out, d);
        SCOPED_TRACE(out);
        // Comparing bit patterns tells -0.0 from 0.0 and requires an exact round trip.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(out.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d));
        // A '.' or an 'e' must appear so a reader does not take the text for an integer.
        EXPECT_NE(out.find_first_of(".e"), std::string::npos);
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string raw;
        std::string quoted;
    };
    // Only the quote, the backslash and bytes below 0x20 are escaped. 0x7f, '/' and even invalid
    // UTF-8 bytes pass through raw.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"x\x1by", R"("x\u001by")"},
        {"\x7f/", "\"\x7f/\""},
        {"é€😀", "\"é€😀\""},
        {"\xff\xc3", "\"\xff\xc3\""},
    };
    for (const auto& c : cases) {
        std::string out = "prefix";
        append_quoted(out, c.raw);
        EXPECT_EQ(out, "prefix" + c.quoted);
        // Object keys are escaped exactly like string values.
        EXPECT_EQ(to_string(object({{c.raw, c.raw}})), "{" + c.quoted + ":" + c.quoted + "}");
    }
}

}  // namespace
}  // namespace quelt::json

namespace quelt::json {
namespace {

// Byte by byte, the way the escaping is defined.
std::string reference_quoted(std::string_view s) {
    std::string out = "\"";
    // Bytes are taken as unsigned, so bytes at 0x80 and above never pass the c < 0x20 test.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The block-wise scan must find a special byte wherever it sits relative to
// its 16- and 8-byte blocks, and names (whose escaping is worked out when
// they are made) must come out exactly like plain strings.
TEST(JsonWriter, EscapesAtEveryPositionOfLongTexts) {
    // 0x7f, the space and é need no escaping but test that non-ASCII bytes are seen and that
    // json_plain is set correctly.
    const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", " "};
    // These lengths sit on both sides of the 8- and 16-byte block edges.
    for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& special : specials) {
                std::string text(length, 'a');
                // é is two bytes, so that text is one byte longer than length.
                text.replace(at, 1, special);
                SCOPED_TRACE(text);
                Buffer plain_out, name_out;
                Writer plain(plain_out), named(name_out);
                plain.string(text);
                named.name(ColumnName(text));
                const std::string expected = reference_quoted(text);
                EXPECT_EQ(plain_out.view(), expected);
                EXPECT_EQ(name_out.view(), expected);
                // ascii() is false only when some written byte is 0x80 or above; here only é
                // brings such bytes.
                const bool ascii = special != "\xc3\xa9";
                EXPECT_EQ(plain.ascii(), ascii);
                EXPECT_EQ(named.ascii(), ascii);
                // json_plain holds exactly when the special byte needs no escape: 0x7f, the space
                // or é.
                EXPECT_EQ(ColumnName(text).json_plain(), special == "\x7f" || special == " " || !ascii);
            }
        }
    }
}

TEST(JsonWriter, VeryLongNamesAndManyEscapes) {
    // A 1 MiB name with a quote in its middle is escaped once, far from the start.
    std::string long_name(1 << 20, 'n');
    long_name[long_name.size() / 2] = '"';
    std::string escapes(10000, '\x01');
    for (Style style : {Style::Compact, Style::Pretty}) {
        Buffer out;
        Writer w(out, style);
        w.begin_array();
        w.name(NodeName(long_name));
        w.name(NodeName(escapes));
        w.name(NodeName(""));
        w.end_array();
        // Pretty style puts each element on its own line indented two spaces, and an empty name
        // still writes "".
        std::string sep = style == Style::Pretty ? ",\n  " : ",";
        std::string open = style == Style::Pretty ? "[\n  " : "[";
        std::string close = style == Style::Pretty ? "\n]" : "]";
        std::string expected = open;
        expected.append(reference_quoted(long_name)).append(sep).append(reference_quoted(escapes)).append(sep);
        expected.append("\"\"").append(close);
        EXPECT_EQ(out.view(), expected);
        // Every byte written is below 0x80, escapes included.
        EXPECT_TRUE(w.ascii());
    }
}

// Text written in pieces through a buffer that starts empty and grows many
// times comes out whole.
TEST(JsonWriter, BufferGrowsFromEmpty) {
    Buffer out;
    Writer w(out, Style::Pretty);
    std::string expected = "[";
    w.begin_array();
    for (int i = 0; i < 20000; ++i) {
        // Multiplying by 7919 gives numbers of many lengths, and 20000 of them make the buffer
        // grow many times.
        w.number(static_cast<std::int64_t>(i) * 7919);
        // The first element follows the opening bracket without a comma.
        expected += (i ? ",\n  " : "\n  ") + std::to_string(static_cast<std::int64_t>(i) * 7919);
    }
    w.end_array();
    EXPECT_EQ(out.view(), expected + "\n]");
}

}  // namespace
}  // namespace quelt::json
