// Streaming JSON writer: appends straight to one output string, in a compact
// form or a pretty form with two-space indentation.
//
// Pretty form: one member or element per line, ": " between key and value,
// empty containers as [] and {}.  Floats are written in the shortest text
// that reads back as the same double, integral ones keep ".0"; a non-finite
// float is written as null.  Strings use standard JSON escaping, UTF-8 is
// passed through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"

namespace quelt::json {

enum class Style { Compact, Pretty };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the next member's key; its value follows.
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void number(std::int64_t i);
    void number(std::uint64_t u);
    void number(double d);
    void string(std::string_view s);
    void value(const Value& v);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t depth);

    std::string& out_;
    Style style_;
    // One entry per open container: whether it already holds an element.
    std::vector<bool> has_elements_;
    bool after_key_ = false;
};

// Appends the shortest round-trip text of a finite double ("2.0", "0.1", "1e+100").
void append_float(std::string& out, double d);
// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

std::string to_string(const Value& v, Style style = Style::Compact);

}  // namespace quelt::json
