/*
 * Writer turns values into JSON text by asking its Output for room, writing through the returned
 * pointer and then committing the new end. Buffer is the Output that owns a realloc-grown block.
 * separate() places commas and indentation, using a stack of per-container flags and an after-key
 * flag. Callers must pair each begin with its end and follow each key with exactly one value.
 */
#include "core/json_writer.hpp"

#include "core/huge_pages.hpp"
#include "core/json_escape.hpp"
#include "core/limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <variant>

namespace quelt::json {

namespace {

// Writes s between quotes at p, as it is, and returns the end.
char* plain_quoted(char* p, std::string_view s) {
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    return p;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the escape of a byte that cannot appear raw inside a JSON string
// (at most 6 bytes) and returns its end.
char* write_escape(char* p, unsigned char c) {
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\f': short_form = 'f'; break;
        case '\n': short_form = 'n'; break;
        case '\r': short_form = 'r'; break;
        case '\t': short_form = 't'; break;
        default: break;
    }
    *p++ = '\\';
    if (short_form) {
        *p++ = short_form;
        return p;
    }
    const char unicode[] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
    std::memcpy(p, unicode, sizeof unicode);
    return p + sizeof unicode;
}

// The shortest round-trip text of a finite double; an integral value keeps
// ".0" so that it reads back as a float.  Returns the end (at most 26 bytes).
char* write_float(char* p, double d) {
    char* end = std::to_chars(p, p + 32, d).ptr;
    // Any byte other than a sign or digit, such as '.' or 'e', already reads as a float. So
    // "1e+100" is kept as is, while 2.0, written as "2", gains ".0".
    for (const char* q = p; q != end; ++q) {
        if (*q != '-' && (*q < '0' || *q > '9')) return end;
    }
    end[0] = '.';
    end[1] = '0';
    return end + 2;
}

}  // namespace

// ---- Buffer ------------------------------------------------------------------------------

Buffer::Buffer(std::size_t capacity) {
    // A zero capacity leaves all pointers null, and the first room() call allocates.
    if (capacity) grow(capacity);
}

Buffer::Buffer(Buffer&& other) noexcept {
    // The moved-from buffer is left null, so its destructor frees nothing.
    begin_ = std::exchange(other.begin_, nullptr);
    cur_ = std::exchange(other.cur_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        // The current block is released before this buffer takes over the other's block.
        std::free(begin_);
        begin_ = std::exchange(other.begin_, nullptr);
        cur_ = std::exchange(other.cur_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
}

Buffer::~Buffer() { std::free(begin_); }

void Buffer::grow(std::size_t n) {
    std::size_t size = this->size();
    std::size_t capacity = static_cast<std::size_t>(end_ - begin_);
    // The buffer grows by at least half its capacity plus 256, so many small requests reallocate
    // rarely. For example, capacity 1000, size 900 and n 50 gives max(950, 1756) = 1756.
    std::size_t wanted = std::max(size + n, capacity + capacity / 2 + 256);
    // realloc on a null begin_ allocates afresh and otherwise keeps the written bytes.
    char* block = static_cast<char*>(std::realloc(begin_, wanted));
    if (!block) throw std::bad_alloc();
    prefer_huge_pages(block, wanted);
    begin_ = block;
    // The block may have moved, so cur_ is rebuilt from the saved size.
    cur_ = block + size;
    end_ = block + wanted;
}

// ---- Writer ------------------------------------------------------------------------------

void append_float(std::string& out, double d) {
    char buf[32];
    char* end = write_float(buf, d);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_quoted(std::string& out, std::string_view s) {
    // The string is escaped through a temporary Writer and then appended.
    Buffer buffer;
    Writer(buffer).string(s);
    out += buffer.view();
}

char* Writer::separate(std::size_t n) {
    // The size check runs before each token and throws LimitExceeded.
    if (out_.size() > kMaxJsonBytes) {
        throw LimitExceeded("JSON text too large: more than " + std::to_string(kMaxJsonBytes) + " bytes");
    }
    const std::size_t depth = has_elements_.size();
    // The reserved room covers the token plus a comma, a newline and two spaces per open
    // container.
    char* p = out_.room(n + 2 + 2 * depth);
    // A value directly after its key gets no separator.
    if (after_key_) {
        after_key_ = false;
        return p;
    }
    if (depth == 0) return p;
    // Only a container that already holds an element needs a comma before the next one.
    if (has_elements_.back()) *p++ = ',';
    has_elements_.back() = 1;
    if (style_ == Style::Pretty) {
        *p++ = '\n';
        std::memset(p, ' ', 2 * depth);
        p += 2 * depth;
    }
    return p;
}

void Writer::literal(std::string_view text) {
    char* p = separate(text.size());
    std::memcpy(p, text.data(), text.size());
    out_.commit(p + text.size());
}

void Writer::open(char bracket) {
    char* p = separate(1);
    *p++ = bracket;
    out_.commit(p);
    has_elements_.push_back(0);
}

void Writer::close(char bracket) {
    // The container is popped before indenting, so the closing bracket lines up with its parent.
    // An empty container gets no newline and prints as [] or {}.
    bool had_elements = has_elements_.back() != 0;
    has_elements_.pop_back();
    const std::size_t depth = has_elements_.size();
    char* p = out_.room(2 + 2 * depth);
    if (had_elements && style_ == Style::Pretty) {
        *p++ = '\n';
        std::memset(p, ' ', 2 * depth);
        p += 2 * depth;
    }
    *p++ = bracket;
    out_.commit(p);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::quoted(char* p, std::string_view s) {
    *p++ = '"';
    std::size_t i = 0;
    for (;;) {
        std::size_t run = plain_run(s, i, ascii_);
        std::memcpy(p, s.data() + i, run);
        p += run;
        i += run;
        if (i == s.size()) break;
        // An escape takes up to 6 bytes where the room counted one.
        out_.commit(p);
        p = out_.room(6 + (s.size() - i - 1) + 1);
        p = write_escape(p, static_cast<unsigned char>(s[i]));
        ++i;
    }
    *p++ = '"';
    out_.commit(p);
}

void Writer::key(std::string_view name) {
    // The four extra bytes are the two quotes, the colon and a space.
    char* p = separate(name.size() + 4);
    quoted(p, name);
    p = out_.room(2);
    *p++ = ':';
    if (style_ == Style::Pretty) *p++ = ' ';
    out_.commit(p);
    // This flag makes the next separate() add nothing, so the value follows the colon directly.
    after_key_ = true;
}

void Writer::plain_key(std::string_view name) {
    char* p = plain_quoted(separate(name.size() + 4), name);
    *p++ = ':';
    if (style_ == Style::Pretty) *p++ = ' ';
    out_.commit(p);
    after_key_ = true;
}

void Writer::plain_string(std::string_view s) { out_.commit(plain_quoted(separate(s.size() + 2), s)); }

void Writer::null() { literal("null"); }

void Writer::boolean(bool b) { literal(b ? "true" : "false"); }

void Writer::number(std::int64_t i) {
    // Twenty-four bytes hold the longest 64-bit integer with its sign.
    char* p = separate(24);
    out_.commit(std::to_chars(p, p + 24, i).ptr);
}

void Writer::number(std::uint64_t u) {
    char* p = separate(24);
    out_.commit(std::to_chars(p, p + 24, u).ptr);
}

void Writer::number(double d) {
    if (!std::isfinite(d)) return null();
    // This reserves the 32 bytes write_float lets to_chars use plus the two for ".0".
    char* p = separate(34);
    out_.commit(write_float(p, d));
}

void Writer::string(std::string_view s) { quoted(separate(s.size() + 2), s); }

void Writer::name(const SharedString& s) {
    // A name that needs escaping goes through the general string path.
    if (!s.json_plain()) return string(s.view());
    std::string_view text = s.view();
    out_.commit(plain_quoted(separate(text.size() + 2), text));
    // Plain names skip the byte scan, so a non-ASCII one must clear the flag here.
    if (!s.ascii()) ascii_ = false;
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
                // Containers recurse through value(), so each level of nesting adds a stack frame.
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
                // The remaining alternatives, u64, i64 and double, each select the matching
                // number() overload.
                number(x);
            }
        },
        v.storage());
}

std::string to_string(const Value& v, Style style) {
    Buffer out;
    Writer writer(out, style);
    writer.value(v);
    return out.str();
}

}  // namespace quelt::json
