// Writing any described value (expressions, conditions, node
// specifications, ...) as JSON, through the non-recursive driver.
#pragma once

#include <optional>
#include <string>

#include "core/json_writer.hpp"
#include "core/tree_emit.hpp"

namespace quelt::tree {

class JsonSink {
public:
    explicit JsonSink(json::Writer& w) : w_(w) {}
    void enter(const ExpressionNode&) {}
    void enter(const ConditionNode&) {}
    void token(const Op& op);
    // The first error of a generic node kind's own writer, if any.
    const std::optional<std::string>& error() const { return error_; }

private:
    json::Writer& w_;
    std::optional<std::string> error_;
};

// Writes `value`; returns the error of a generic node kind's own writer.
template <class T>
std::optional<std::string> write_json(json::Writer& w, const T& value) {
    JsonSink sink(w);
    drive(value, sink);
    return sink.error();
}

template <class T>
std::string to_json(const T& value, json::Style style = json::Style::Compact) {
    json::Buffer out;
    json::Writer w(out, style);
    write_json(w, value);
    return out.str();
}

}  // namespace quelt::tree
