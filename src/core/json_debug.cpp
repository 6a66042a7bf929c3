/*
 * Renders JSON values in a debug form through a recursive visit. append_debug dispatches on the
 * value's alternative, objects go through append_members, and strings and member names go through
 * append_debug_quoted. Numbers are printed by the JSON writer.
 */
#include "core/json_debug.hpp"

#include <type_traits>
#include <variant>

#include "core/json_writer.hpp"

namespace quelt::json {

namespace {

// Declared ahead because append_members and append_debug call each other.
void append_debug(std::string& out, const Value& v);

// Lowercase hex without leading zeros, for a byte below 0x80.
void append_hex(std::string& out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    // For example, 0x1b gives "1b" and 0x07 gives "7".
    if (c >= 0x10) out += digits[c >> 4];
    out += digits[c & 0xf];
}

void append_members(std::string& out, const Object& o) {
    out += '{';
    bool first = true;
    // Members come out in the Object's own iteration order.
    for (const auto& [name, member] : o) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, name);
        out += ": ";
        append_debug(out, member);
    }
    out += '}';
}

void append_debug(std::string& out, const Value& v) {
    std::visit(
        [&out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
                out += "Null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "Bool(true)" : "Bool(false)";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += "String(";
                append_debug_quoted(out, x);
                out += ')';
            } else if constexpr (std::is_same_v<T, Array>) {
                out += "Array [";
                bool first = true;
                for (const auto& element : x) {
                    // Separators go only between elements, so an empty array renders as "Array
                    // []".
                    if (!first) out += ", ";
                    first = false;
                    append_debug(out, element);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Object>) {
                out += "Object ";
                append_members(out, x);
            } else {
                // Numbers read the same as in JSON text.
                Buffer text;
                // Every alternative not matched above is a number, so it prints through the writer
                // exactly as it would in JSON text.
                Writer(text).number(x);
                out += "Number(";
                out += text.view();
                out += ')';
            }
        },
        v.storage());
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    append_hex(out, c);
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string debug_string(const Value& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

std::string debug_string(const Object& o) {
    // Unlike the Value overload, this one writes no "Object " prefix.
    std::string out;
    append_members(out, o);
    return out;
}

}  // namespace quelt::json
