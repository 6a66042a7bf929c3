// Streaming JSON writer: writes through a raw pointer into one growable
// output, in a compact form or a pretty form with two-space indentation.
//
// Pretty form: one member or element per line, ": " between key and value,
// empty containers as [] and {}.  Floats are written in the shortest text
// that reads back as the same double, integral ones keep ".0"; a non-finite
// float is written as null.  Strings use standard JSON escaping, UTF-8 is
// passed through unchanged.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/names.hpp"

namespace quelt::json {

enum class Style { Compact, Pretty };

// Where a writer's text goes: one run of bytes that the writer fills
// through a raw pointer and that grows on demand.  Subclasses own the
// storage (a malloc'd block, a Python str, ...).
class Output {
public:
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::size_t size() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
    std::string_view view() const noexcept { return {begin_, size()}; }

    // Room for `n` more bytes: where they go.  commit() then marks how far
    // was written.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void commit(char* end) noexcept { cur_ = end; }
    void append(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        commit(p + s.size());
    }

protected:
    Output() = default;
    ~Output() = default;
    // Makes room for at least `n` bytes after the text (keeping the text)
    // and sets begin_, cur_ and end_ anew.
    virtual void grow(std::size_t n) = 0;

    char* begin_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

// An output that owns its bytes: one malloc'd block, which the C library
// grows by remapping rather than copying once it is large.
class Buffer final : public Output {
public:
    Buffer() = default;
    explicit Buffer(std::size_t capacity);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    std::string str() const { return std::string(view()); }

private:
    void grow(std::size_t n) override;
};

class Writer {
public:
    explicit Writer(Output& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the next member's key; its value follows.
    void key(std::string_view name);
    // The same for a key known to need no escaping (a field name).
    void plain_key(std::string_view name);

    void null();
    void boolean(bool b);
    void number(std::int64_t i);
    void number(std::uint64_t u);
    void number(double d);
    void string(std::string_view s);
    // A string known to need no escaping and to be ASCII (a kind's or an
    // enumeration's name).
    void plain_string(std::string_view s);
    // A name: the same as string(), but what escaping it needs was worked
    // out when the name was made, so most names are one copy.
    void name(const SharedString& s);
    void value(const Value& v);

    // True while every byte written is ASCII.
    bool ascii() const noexcept { return ascii_; }

private:
    // Writes what separates the next token from the previous one and
    // returns where the token goes, with room for `n` bytes.
    char* separate(std::size_t n);
    void literal(std::string_view text);
    void open(char bracket);
    void close(char bracket);
    // Writes s quoted and escaped from p (which has room for s.size() + 2).
    void quoted(char* p, std::string_view s);

    Output& out_;
    Style style_;
    // One entry per open container: whether it already holds an element.
    std::vector<unsigned char> has_elements_;
    bool after_key_ = false;
    bool ascii_ = true;
};

// Appends the shortest round-trip text of a finite double ("2.0", "0.1", "1e+100").
void append_float(std::string& out, double d);
// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

std::string to_string(const Value& v, Style style = Style::Compact);

}  // namespace quelt::json
