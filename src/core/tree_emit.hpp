// Walking expression trees without recursion.
//
// Any described value (see shape.hpp) is first flattened into a list of
// operations: JSON tokens, plus one deferred operation per Expression or
// Condition child and one per column reference.  A driver keeps the pending
// operations on an explicit stack and expands a deferred child only when it
// reaches it, so a tree of any depth is written and walked in constant C
// stack space, in exactly the order of its JSON form.
//
// Built on the driver: JSON writing (tree_json.hpp) and the reference
// walks (tree_refs.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/expression.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"

namespace quelt {
class GenericSpec;  // node.hpp
}

namespace quelt::tree {

struct Op {
    // clang-format off
    enum class Kind : std::uint8_t {
        BeginObject, EndObject, BeginArray, EndArray, Key, String, Bool, Int, UInt, Float, Null,
        Date, DateTime, Json,                // leaves written by the writer
        Name,                                 // a name (ptr: its SharedString)
        Expression, Condition, Ref,           // deferred children and references
        Generic,                              // a generic node kind's own fields
    };
    // clang-format on
    struct Text {
        const char* data;
        std::size_t size;
    };
    Kind kind;
    union {
        Text text;
        bool boolean;
        std::int64_t i;
        std::uint64_t u;
        double d;
        const void* ptr;
    };

    static Op make(Kind k) {
        Op op;
        op.kind = k;
        op.u = 0;
        return op;
    }
    static Op make_text(Kind k, std::string_view s) {
        Op op;
        op.kind = k;
        op.text = {s.data(), s.size()};
        return op;
    }
    static Op make_ptr(Kind k, const void* p) {
        Op op;
        op.kind = k;
        op.ptr = p;
        return op;
    }
    std::string_view str() const { return {text.data, text.size}; }
};

using Ops = std::vector<Op>;

template <class T>
void emit(const T& value, Ops& ops);

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsName : std::false_type {};

// The members of a record without its braces: what a generic node kind
// writes into the object that the graph writer opened for it.
template <class T>
struct MembersOf {
    const T& record;
};
template <class T>
struct IsMembersOf : std::false_type {};
template <class T>
struct IsMembersOf<MembersOf<T>> : std::true_type {};
template <class Tag>
struct IsName<Name<Tag>> : std::true_type {};

template <bool WithKeys, class T>
void emit_fields(const T& value, Ops& ops) {
    [[maybe_unused]] std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
            ((
                 [&] {
                     if constexpr (WithKeys) ops.push_back(Op::make_text(Op::Kind::Key, T::field_names[index++]));
                 }(),
                 emit(field, ops)),
             ...);
        },
        value.fields());
}

template <class T>
void emit_described(const T& value, Ops& ops) {
    static_assert(description_agrees<T>(), "field_names and fields() of a described type differ in number");
    using K = Op::Kind;
    if constexpr (T::shape == Shape::Unit) {
        ops.push_back(Op::make_text(K::String, T::name));
    } else if constexpr (T::shape == Shape::Record) {
        ops.push_back(Op::make(K::BeginObject));
        emit_fields<true>(value, ops);
        ops.push_back(Op::make(K::EndObject));
    } else if constexpr (T::shape == Shape::Tagged) {
        ops.push_back(Op::make(K::BeginObject));
        ops.push_back(Op::make_text(K::Key, "type"));
        ops.push_back(Op::make_text(K::String, T::name));
        emit_fields<true>(value, ops);
        ops.push_back(Op::make(K::EndObject));
    } else {
        ops.push_back(Op::make(K::BeginObject));
        ops.push_back(Op::make_text(K::Key, T::name));
        if constexpr (T::shape == Shape::Newtype) {
            emit(std::get<0>(value.fields()), ops);
        } else if constexpr (T::shape == Shape::Tuple) {
            ops.push_back(Op::make(K::BeginArray));
            emit_fields<false>(value, ops);
            ops.push_back(Op::make(K::EndArray));
        } else {
            ops.push_back(Op::make(K::BeginObject));
            emit_fields<true>(value, ops);
            ops.push_back(Op::make(K::EndObject));
        }
        ops.push_back(Op::make(K::EndObject));
    }
}

template <class T>
void emit(const T& value, Ops& ops) {
    using K = Op::Kind;
    if constexpr (std::is_same_v<T, Expression>) {
        ops.push_back(Op::make_ptr(K::Expression, &value.node()));
    } else if constexpr (std::is_same_v<T, Condition>) {
        ops.push_back(Op::make_ptr(K::Condition, &value.node()));
    } else if constexpr (std::is_same_v<T, ValueNodeRef>) {
        ops.push_back(Op::make_ptr(K::Ref, &value));
    } else if constexpr (std::is_same_v<T, bool>) {
        Op op = Op::make(K::Bool);
        op.boolean = value;
        ops.push_back(op);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        Op op = Op::make(K::Int);
        op.i = value;
        ops.push_back(op);
    } else if constexpr (std::is_integral_v<T>) {
        Op op = Op::make(K::UInt);
        op.u = value;
        ops.push_back(op);
    } else if constexpr (std::is_same_v<T, double>) {
        Op op = Op::make(K::Float);
        op.d = value;
        ops.push_back(op);
    } else if constexpr (std::is_same_v<T, std::string>) {
        ops.push_back(Op::make_text(K::String, value));
    } else if constexpr (IsName<T>::value) {
        ops.push_back(Op::make_ptr(K::Name, static_cast<const SharedString*>(&value)));
    } else if constexpr (NamedEnum<T>) {
        ops.push_back(Op::make_text(K::String, enum_name(value)));
    } else if constexpr (std::is_same_v<T, Date>) {
        ops.push_back(Op::make_ptr(K::Date, &value));
    } else if constexpr (std::is_same_v<T, DateTime>) {
        ops.push_back(Op::make_ptr(K::DateTime, &value));
    } else if constexpr (std::is_same_v<T, json::Object>) {
        ops.push_back(Op::make_ptr(K::Json, &value));
    } else if constexpr (std::is_same_v<T, GenericSpec>) {
        ops.push_back(Op::make_ptr(K::Generic, &value));
    } else if constexpr (IsOptional<T>::value) {
        if (value) emit(*value, ops);
        else ops.push_back(Op::make(K::Null));
    } else if constexpr (IsVector<T>::value) {
        ops.push_back(Op::make(K::BeginArray));
        for (const auto& item : value) emit(item, ops);
        ops.push_back(Op::make(K::EndArray));
    } else if constexpr (IsPair<T>::value) {
        ops.push_back(Op::make(K::BeginArray));
        emit(value.first, ops);
        emit(value.second, ops);
        ops.push_back(Op::make(K::EndArray));
    } else if constexpr (IsVariant<T>::value) {
        std::visit([&](const auto& alternative) { emit(alternative, ops); }, value);
    } else if constexpr (IsMembersOf<T>::value) {
        emit_fields<true>(value.record, ops);
    } else {
        static_assert(Described<T>, "no JSON form for this type");
        emit_described(value, ops);
    }
}

// Throws LimitExceeded when walking the value flattened into `ops` would
// visit more than kMaxWalkedNodes expression and condition nodes: the tree
// sizes of its deferred children tell at once.
inline void check_walk_size(const Ops& ops) {
    std::size_t nodes = 0;
    for (const Op& op : ops) {
        if (op.kind == Op::Kind::Expression) {
            nodes = saturating_add(nodes, static_cast<const ExpressionNode*>(op.ptr)->size);
        } else if (op.kind == Op::Kind::Condition) {
            nodes = saturating_add(nodes, static_cast<const ConditionNode*>(op.ptr)->size);
        }
    }
    if (nodes > kMaxWalkedNodes) {
        throw LimitExceeded("expression too large: more than " + std::to_string(kMaxWalkedNodes) +
                            " nodes once shared parts are counted at each use");
    }
}

// The same for any described value, before anything is walked.
template <class T>
void check_walk_size(const T& root) {
    Ops ops;
    emit(root, ops);
    check_walk_size(ops);
}

// Runs the pending operations of `root`, expanding deferred children in
// place.  The sink sees every operation in document order:
//   sink.token(op)            for JSON tokens and references
//   sink.enter(const ExpressionNode&) / sink.enter(const ConditionNode&)
//                             before the tokens of each node
// A root whose trees are too large to walk is refused before the sink sees
// anything.
template <class T, class Sink>
void drive(const T& root, Sink& sink) {
    Ops pending;
    Ops scratch;
    emit(root, scratch);
    check_walk_size(scratch);
    pending.assign(scratch.rbegin(), scratch.rend());
    while (!pending.empty()) {
        Op op = pending.back();
        pending.pop_back();
        scratch.clear();
        if (op.kind == Op::Kind::Expression) {
            const auto& node = *static_cast<const ExpressionNode*>(op.ptr);
            sink.enter(node);
            emit(node.value, scratch);
        } else if (op.kind == Op::Kind::Condition) {
            const auto& node = *static_cast<const ConditionNode*>(op.ptr);
            sink.enter(node);
            emit(node.value, scratch);
        } else {
            sink.token(op);
            continue;
        }
        pending.insert(pending.end(), scratch.rbegin(), scratch.rend());
    }
}

}  // namespace quelt::tree
