// Writing any described value (expressions, conditions, node
// specifications, ...) as JSON, through the non-recursive driver.
#pragma once

#include <optional>
#include <string>

#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/result.hpp"
#include "core/tree_emit.hpp"

namespace quelt::tree {

class JsonSink {
public:
    explicit JsonSink(json::Writer& w) : w_(w) {}
    void enter(const ExpressionNode&) {}
    void enter(const ConditionNode&) {}
    void token(const Op& op);
    // Fails with the first error of a generic node kind's own writer.
    const Status& status() const { return status_; }

private:
    json::Writer& w_;
    Status status_;
};

// A generic node kind: {"type": its kind, its own members...}; fails with
// the error of the kind's own writer.
Status write_generic(json::Writer& w, const GenericSpec& spec);

// Writes values straight to the writer, in exactly the form that the
// driver gives (tree_emit.hpp), without its list of operations: records by
// plain recursion, expression and condition trees by recursion up to
// kDirectDepth levels, deeper subtrees through the driver, so that the C
// stack stays bounded however deep a tree is.
class DirectJson {
public:
    static constexpr std::size_t kDirectDepth = 64;

    explicit DirectJson(json::Writer& w) : w_(w) {}
    template <class T>
    void value(const T& v);
    // Fails with the first error of a generic node kind's own writer.
    const Status& status() const { return status_; }

private:
    template <bool WithKeys, class T>
    void fields(const T& v) {
        [[maybe_unused]] std::size_t index = 0;
        std::apply(
            [&](const auto&... field) {
                ((
                     [&] {
                         if constexpr (WithKeys) w_.plain_key(T::field_names[index++]);
                     }(),
                     value(field)),
                 ...);
            },
            v.fields());
    }
    template <class T>
    void described(const T& v);
    template <class H>
    void tree(const H& handle);
    void generic(const GenericSpec& spec);

    json::Writer& w_;
    Status status_;
    std::size_t depth_ = 0;
};

template <class T>
std::size_t tree_sizes_of_fields(const T& record);

// The sizes of the expression and condition trees inside `value` (not
// entering them): what a walk of it visits.
template <class T>
std::size_t tree_sizes(const T& value) {
    if constexpr (std::is_same_v<T, Expression> || std::is_same_v<T, Condition>) {
        return value.tree_size();
    } else if constexpr (IsOptional<T>::value) {
        return value ? tree_sizes(*value) : 0;
    } else if constexpr (IsVector<T>::value) {
        std::size_t total = 0;
        for (const auto& item : value) total = saturating_add(total, tree_sizes(item));
        return total;
    } else if constexpr (IsPair<T>::value) {
        return saturating_add(tree_sizes(value.first), tree_sizes(value.second));
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([](const auto& alternative) { return tree_sizes(alternative); }, value);
    } else if constexpr (IsMembersOf<T>::value) {
        return tree_sizes_of_fields(value.record);
    } else if constexpr (Described<T>) {
        if constexpr (T::shape == Shape::Unit) return 0;
        else return tree_sizes_of_fields(value);
    } else {
        return 0;  // scalars, names, references, JSON values, generic kinds
    }
}
template <class T>
std::size_t tree_sizes_of_fields(const T& record) {
    return std::apply(
        [](const auto&... field) {
            std::size_t total = 0;
            ((total = saturating_add(total, tree_sizes(field))), ...);
            return total;
        },
        record.fields());
}

// Writes `value`; fails with the error of a generic node kind's own writer.
// Throws LimitExceeded, before anything is written, when a tree in the value
// is too large to walk.
template <class T>
Status write_json(json::Writer& w, const T& value) {
    if (tree_sizes(value) > kMaxWalkedNodes) check_walk_size(value);  // throws
    DirectJson out(w);
    out.value(value);
    return out.status();
}

template <class T>
void DirectJson::value(const T& v) {
    if constexpr (std::is_same_v<T, Expression> || std::is_same_v<T, Condition>) {
        tree(v);
    } else if constexpr (std::is_same_v<T, ValueNodeRef>) {
        v.write_json(w_);
    } else if constexpr (std::is_same_v<T, bool>) {
        w_.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w_.number(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        w_.number(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
        w_.number(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w_.string(v);
    } else if constexpr (IsName<T>::value) {
        w_.name(v);
    } else if constexpr (NamedEnum<T>) {
        w_.plain_string(enum_name(v));
    } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, DateTime>) {
        w_.string(to_iso_text(v));
    } else if constexpr (std::is_same_v<T, json::Object>) {
        w_.value(json::Value(v));
    } else if constexpr (std::is_same_v<T, GenericSpec>) {
        generic(v);
    } else if constexpr (IsOptional<T>::value) {
        if (v) value(*v);
        else w_.null();
    } else if constexpr (IsVector<T>::value) {
        w_.begin_array();
        for (const auto& item : v) value(item);
        w_.end_array();
    } else if constexpr (IsPair<T>::value) {
        w_.begin_array();
        value(v.first);
        value(v.second);
        w_.end_array();
    } else if constexpr (IsVariant<T>::value) {
        std::visit([&](const auto& alternative) { value(alternative); }, v);
    } else if constexpr (IsMembersOf<T>::value) {
        fields<true>(v.record);
    } else {
        static_assert(Described<T>, "no JSON form for this type");
        described(v);
    }
}

template <class T>
void DirectJson::described(const T& v) {
    if constexpr (T::shape == Shape::Unit) {
        w_.plain_string(T::name);
    } else if constexpr (T::shape == Shape::Record) {
        w_.begin_object();
        fields<true>(v);
        w_.end_object();
    } else if constexpr (T::shape == Shape::Tagged) {
        w_.begin_object();
        w_.plain_key("type");
        w_.plain_string(T::name);
        fields<true>(v);
        w_.end_object();
    } else {
        w_.begin_object();
        w_.plain_key(T::name);
        if constexpr (T::shape == Shape::Newtype) {
            value(std::get<0>(v.fields()));
        } else if constexpr (T::shape == Shape::Tuple) {
            w_.begin_array();
            fields<false>(v);
            w_.end_array();
        } else {
            w_.begin_object();
            fields<true>(v);
            w_.end_object();
        }
        w_.end_object();
    }
}

template <class H>
void DirectJson::tree(const H& handle) {
    if (depth_ >= kDirectDepth) {
        JsonSink sink(w_);
        drive(handle, sink);
        if (!sink.status() && status_) status_ = sink.status();
        return;
    }
    ++depth_;
    value(handle.node().value);
    --depth_;
}

template <class T>
std::string to_json(const T& value, json::Style style = json::Style::Compact) {
    json::Buffer out;
    json::Writer w(out, style);
    (void)write_json(w, value);  // the text alone: a generic writer's error leaves it as written
    return out.str();
}

}  // namespace quelt::tree
