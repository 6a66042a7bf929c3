#include "core/json_writer.hpp"

#include "core/limits.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <type_traits>
#include <variant>

namespace quelt::json {

namespace {

template <class Int>
void append_integer(std::string& out, Int i) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape for bytes that cannot appear raw inside a JSON string, or
// nullptr for bytes written unchanged.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

}  // namespace

void append_float(std::string& out, double d) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    // An integral value comes out as bare digits; keep it recognisable as a
    // float when read back ("2.0", not "2").
    for (const char* p = buf; p != end; ++p) {
        if (*p != '-' && (*p < '0' || *p > '9')) return;
    }
    out += ".0";
}

namespace {

// True when any of the 8 bytes of `w` needs escaping: a control byte, '"' or
// '\\'.  Bytes from 0x80 up are UTF-8 and pass through.
inline bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // bytes below 0x20
    return (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const char* data = s.data();
    std::size_t size = s.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size) {
        // Skip eight plain bytes at a time; most names hold nothing to escape.
        if (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (!needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Copy the plain run before this byte in one go.
        out.append(data + run_start, i - run_start);
        run_start = i + 1;
        if (const char* esc = short_escape(c)) {
            out += esc;
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
            out.append(unicode, sizeof unicode);
        }
        ++i;
    }
    out.append(data + run_start, size - run_start);
    out += '"';
}

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
}

// Writes what separates this element from the previous one: a comma, and in
// the pretty form a line break with indentation.  A member's value follows
// its key directly.
void Writer::before_value() {
    if (out_.size() > kMaxJsonBytes) {
        throw LimitExceeded("JSON text too large: more than " + std::to_string(kMaxJsonBytes) + " bytes");
    }
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_elements_.empty()) return;
    if (has_elements_.back()) out_ += ',';
    has_elements_.back() = true;
    if (style_ == Style::Pretty) newline_indent(has_elements_.size());
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    has_elements_.push_back(false);
}

void Writer::close(char bracket) {
    bool had_elements = has_elements_.back();
    has_elements_.pop_back();
    if (had_elements && style_ == Style::Pretty) newline_indent(has_elements_.size());
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::number(std::int64_t i) {
    before_value();
    append_integer(out_, i);
}

void Writer::number(std::uint64_t u) {
    before_value();
    append_integer(out_, u);
}

void Writer::number(double d) {
    if (!std::isfinite(d)) return null();
    before_value();
    append_float(out_, d);
}

void Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void Writer::value(const Value& v) {
    std::visit(
        [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
                null();
            } else if constexpr (std::is_same_v<T, bool>) {
                boolean(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                string(x);
            } else if constexpr (std::is_same_v<T, Array>) {
                begin_array();
                for (const auto& element : x) value(element);
                end_array();
            } else if constexpr (std::is_same_v<T, Object>) {
                begin_object();
                for (const auto& [name, member] : x) {
                    key(name);
                    value(member);
                }
                end_object();
            } else {
                number(x);
            }
        },
        v.storage());
}

std::string to_string(const Value& v, Style style) {
    std::string out;
    Writer writer(out, style);
    writer.value(v);
    return out;
}

}  // namespace quelt::json
