// The schema of the graph JSON, derived from the descriptions of its records
// and unions (core/shape.hpp) by a walk over their types.  The local engine
// reads graphs against this schema, so the wire format is spelled out only
// here, in C++.
//
// Type expressions in the schema:
//   "bool", "int8", "uint8", "int32", "uint32", "int64", "uint64", "float64",
//   "string", "NodeName", "ColumnName", "DataViewName", "BranchId",
//   "ValueNodeRef", "Date", "DateTime", "JsonObject"      scalars
//   "Expression", "SortBy", "DataType", ...               a union, record or enum of the schema
//   {"optional": T}, {"list": T}, {"tuple": [T1, T2, ...]}
// A field: {"name": key or null (Newtype, Tuple), "type": T}, plus
// "defaulted": true where a record lets the member be missing.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/breakdown_record.hpp"
#include "core/json_writer.hpp"
#include "core/tree_emit.hpp"

namespace quelt::schema {

// The schema names of the enums, records and unions.  A field whose type
// is one of these kinds but has no name here does not compile.
template <class T>
struct SchemaName {};
#define QUELT_SCHEMA_NAME_AS(Type, Name)               \
    template <>                                        \
    struct SchemaName<Type> {                          \
        static constexpr std::string_view name = Name; \
    }
#define QUELT_SCHEMA_NAME(Type) QUELT_SCHEMA_NAME_AS(Type, #Type)
QUELT_SCHEMA_NAME(DataType);
QUELT_SCHEMA_NAME(JoinMode);
QUELT_SCHEMA_NAME(BinaryOperator);
QUELT_SCHEMA_NAME(RankMethod);
QUELT_SCHEMA_NAME(RoundMode);
QUELT_SCHEMA_NAME(WindowMapping);
QUELT_SCHEMA_NAME(SortBy);
QUELT_SCHEMA_NAME(RankOptions);
QUELT_SCHEMA_NAME(SortOptions);
QUELT_SCHEMA_NAME(Rule);
QUELT_SCHEMA_NAME(RuleSet);
QUELT_SCHEMA_NAME(ColumnMapping);
QUELT_SCHEMA_NAME(LevelRange);
QUELT_SCHEMA_NAME(Breakdown);
QUELT_SCHEMA_NAME(NodeMetadata);
QUELT_SCHEMA_NAME_AS(ExpressionVariant, "Expression");
QUELT_SCHEMA_NAME_AS(ConditionVariant, "Condition");
QUELT_SCHEMA_NAME(MathFn);
QUELT_SCHEMA_NAME(AggExpression);
QUELT_SCHEMA_NAME(StringFn);
QUELT_SCHEMA_NAME(PredicateValue);
QUELT_SCHEMA_NAME(TableOperation);
QUELT_SCHEMA_NAME(Aggregation);
QUELT_SCHEMA_NAME(ColumnMappingSource);
QUELT_SCHEMA_NAME(LevelOperation);
#undef QUELT_SCHEMA_NAME
#undef QUELT_SCHEMA_NAME_AS

template <class T>
concept Named = requires {
    SchemaName<T>::name;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Expression and Condition are handles; the schema names their unions.
template <class T>
struct HandleOf : std::false_type {};
template <class NodeT>
struct HandleOf<Handle<NodeT>> : std::true_type {
    using Variant = typename NodeT::Variant;
};

template <class T>
struct IsTuple : tree::IsPair<T> {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

// Calls f(std::type_identity<E>{}) for each element type E of a variant,
// pair or tuple, in order.
template <class T, class F>
void for_each_type(F&& f) {
    if constexpr (tree::IsVariant<T>::value) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (f(std::type_identity<std::variant_alternative_t<I, T>>{}), ...);
        }
        (std::make_index_sequence<std::variant_size_v<T>>{});
    } else {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::type_identity<std::tuple_element_t<I, T>>{}), ...); }
        (std::make_index_sequence<std::tuple_size_v<T>>{});
    }
}

// The same for the field types of a described type, with their index.
template <class T, class F>
void for_each_field(F&& f) {
    static_assert(description_agrees<T>(), "field_names and fields() of a described type differ in number");
    if constexpr (T::shape != Shape::Unit) {
        using Fields = decltype(std::declval<const T&>().fields());
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (f(std::integral_constant<std::size_t, I>{},
               std::type_identity<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>{}),
             ...);
        }
        (std::make_index_sequence<field_count<T>()>{});
    }
}

template <class T>
constexpr std::string_view scalar_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, NodeName>) return "NodeName";
    else if constexpr (std::is_same_v<T, ColumnName>) return "ColumnName";
    else if constexpr (std::is_same_v<T, DataViewName>) return "DataViewName";
    else if constexpr (std::is_same_v<T, BranchId>) return "BranchId";
    else if constexpr (std::is_same_v<T, ValueNodeRef>) return "ValueNodeRef";
    else if constexpr (std::is_same_v<T, Date>) return "Date";
    else if constexpr (std::is_same_v<T, DateTime>) return "DateTime";
    else if constexpr (std::is_same_v<T, json::Object>) return "JsonObject";
    else return {};
}

inline constexpr auto kShapeNames =
    std::to_array<std::string_view>({"Unit", "Newtype", "Tuple", "Struct", "Record", "Tagged"});

template <class T>
void write_type(json::Writer& w) {
    if constexpr (!scalar_name<T>().empty()) {
        w.string(scalar_name<T>());
    } else if constexpr (HandleOf<T>::value) {
        write_type<typename HandleOf<T>::Variant>(w);
    } else if constexpr (Named<T>) {
        w.string(SchemaName<T>::name);
    } else if constexpr (tree::IsOptional<T>::value || tree::IsVector<T>::value) {
        w.begin_object();
        w.key(tree::IsOptional<T>::value ? "optional" : "list");
        write_type<typename T::value_type>(w);
        w.end_object();
    } else if constexpr (IsTuple<T>::value) {
        w.begin_object();
        w.key("tuple");
        w.begin_array();
        for_each_type<T>([&]<class E>(std::type_identity<E>) { write_type<E>(w); });
        w.end_array();
        w.end_object();
    } else if constexpr (Described<T> || NamedEnum<T> || tree::IsVariant<T>::value) {
        static_assert(kAlwaysFalse<T>, "a record, union or enum of the graph JSON without a SchemaName");
    } else {
        static_assert(kAlwaysFalse<T>, "a field type the schema does not know: give it a type expression here");
    }
}

// "fields": [...] of a described type.
template <class T>
void write_fields(json::Writer& w) {
    constexpr bool keyed = T::shape == Shape::Struct || T::shape == Shape::Record || T::shape == Shape::Tagged;
    w.key("fields");
    w.begin_array();
    for_each_field<T>([&]<std::size_t I, class F>(std::integral_constant<std::size_t, I>, std::type_identity<F>) {
        w.begin_object();
        w.key("name");
        if constexpr (keyed) w.string(T::field_names[I]);
        else w.null();
        w.key("type");
        write_type<F>(w);
        if constexpr (requires { T::defaulted_fields; }) {
            if (T::defaulted_fields[I]) {
                w.key("defaulted");
                w.boolean(true);
            }
        }
        w.end_object();
    });
    w.end_array();
}

template <class T>
void write_record(json::Writer& w) {
    w.begin_object();
    write_fields<T>(w);
    w.end_object();
}

template <class E>
void write_enum(json::Writer& w) {
    w.begin_array();
    for (std::string_view name : EnumNames<E>::names) w.string(name);
    w.end_array();
}

// Alternatives in variant order; a Unit alternative has no "fields".
template <class V>
void write_union(json::Writer& w) {
    w.begin_array();
    for_each_type<V>([&]<class A>(std::type_identity<A>) {
        static_assert(A::shape != Shape::Record && A::shape != Shape::Tagged, "a union alternative needs a name");
        w.begin_object();
        w.key("name");
        w.string(A::name);
        w.key("shape");
        w.string(kShapeNames[static_cast<std::size_t>(A::shape)]);
        if constexpr (A::shape != Shape::Unit) write_fields<A>(w);
        w.end_object();
    });
    w.end_array();
}

// The enums, records and unions reached from the node kinds, by name.
class Collector {
public:
    using Write = void (*)(json::Writer&);
    using Section = std::map<std::string_view, Write>;

    template <class T>
    void reach() {
        if constexpr (HandleOf<T>::value) {
            reach<typename HandleOf<T>::Variant>();
        } else if constexpr (tree::IsOptional<T>::value || tree::IsVector<T>::value) {
            reach<typename T::value_type>();
        } else if constexpr (IsTuple<T>::value) {
            for_each_type<T>([&]<class E>(std::type_identity<E>) { reach<E>(); });
        } else if constexpr (NamedEnum<T>) {
            add<T>(enums, &write_enum<T>);
        } else if constexpr (tree::IsVariant<T>::value) {
            if (add<T>(unions, &write_union<T>))
                for_each_type<T>([&]<class A>(std::type_identity<A>) { reach_fields<A>(); });
        } else if constexpr (Described<T>) {
            if (add<T>(records, &write_record<T>)) reach_fields<T>();
        }
        // Scalars reach nothing; write_type refuses any type it does not know.
    }

    template <class T>
    void reach_fields() {
        for_each_field<T>(
            [&]<std::size_t I, class F>(std::integral_constant<std::size_t, I>, std::type_identity<F>) { reach<F>(); });
    }

    Section enums, records, unions;

private:
    // False when T was reached before.
    template <class T>
    bool add(Section& section, Write write) {
        auto [it, added] = section.try_emplace(SchemaName<T>::name, write);
        if (!added && it->second != write) {
            throw std::logic_error("two types of the graph JSON share the schema name " + std::string(it->first));
        }
        return added;
    }
};

inline void write_section(json::Writer& w, std::string_view key, const Collector::Section& section) {
    w.key(key);
    w.begin_object();
    for (const auto& [name, write] : section) {
        w.key(name);
        write(w);
    }
    w.end_object();
}

template <class F>
void write_field(json::Writer& w, std::string_view name, F write_type_of) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("type");
    write_type_of();
    w.end_object();
}

// The whole schema, two-space indented, with a final newline.
inline std::string schema_json() {
    // Everything reached from the node kinds, the generic kinds and the node envelope.
    Collector collector;
    for_each_type<NodeSpec>([&]<class K>(std::type_identity<K>) {
        if constexpr (!std::is_same_v<K, GenericSpec>) collector.reach_fields<K>();
    });
    collector.reach<Breakdown>();
    collector.reach<decltype(Node::metadata)>();

    json::Buffer out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    write_section(w, "enums", collector.enums);
    write_section(w, "records", collector.records);
    write_section(w, "unions", collector.unions);

    // The built-in node kinds in variant order; GenericSpec stands for the
    // generic kinds.
    w.key("nodes");
    w.begin_array();
    for_each_type<NodeSpec>([&]<class K>(std::type_identity<K>) {
        if constexpr (!std::is_same_v<K, GenericSpec>) {
            static_assert(K::shape == Shape::Tagged, "a node kind is written tagged by \"type\"");
            w.begin_object();
            w.key("name");
            w.string(K::name);
            write_fields<K>(w);
            w.end_object();
        }
    });
    w.end_array();

    // The generic node kinds: the members written after "type".
    w.key("generic_nodes");
    w.begin_object();
    w.key(kBreakdownKind);
    write_record<Breakdown>(w);
    w.end_object();

    // Each node is {"name": ..., "spec": {"type": kind, members...}, "metadata": ...}
    // (write_node in node.cpp); "NodeSpec" stands for one of "nodes" or
    // "generic_nodes", chosen by "type".
    w.key("node");
    w.begin_object();
    w.key("fields");
    w.begin_array();
    write_field(w, "name", [&] { write_type<decltype(Node::name)>(w); });
    write_field(w, "spec", [&] { w.string("NodeSpec"); });
    write_field(w, "metadata", [&] { write_type<decltype(Node::metadata)>(w); });
    w.end_array();
    w.end_object();

    w.end_object();
    return out.str() + "\n";
}

}  // namespace quelt::schema
