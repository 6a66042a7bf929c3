/*
 * Parses JSON text and reads it into typed tree values, reporting the first mismatch with a
 * serde_json-style message. read_json parses the text, then Reader::read dispatches on the target
 * type at compile time. Unions go through read_tag and read_union, described records through
 * read_members, and sequences and pairs through their own readers. Each descent into a container
 * goes through enter and a Level guard, which bound depth_ by json::kMaxDepth and restore it on
 * return. A failure sets error_ and returns false, and every caller returns at once.
 */
#include "core/tree_read.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_debug.hpp"
#include "core/json_parser.hpp"
#include "core/json_writer.hpp"
#include "core/tree_emit.hpp"

namespace quelt::tree {

namespace {

namespace dom = simdjson::dom;

// How a record is named in "expected ..." messages.
template <class T>
constexpr std::string_view kRecordLabel = "a map";
// Described record types are named by their struct names here; any other T passed to read_members
// as a record keeps "a map".
template <>
constexpr std::string_view kRecordLabel<Rule> = "struct Rule";
template <>
constexpr std::string_view kRecordLabel<RuleSet> = "struct RuleSet";
template <>
constexpr std::string_view kRecordLabel<RankOptions> = "struct RankOptions";
template <>
constexpr std::string_view kRecordLabel<SortOptions> = "struct SortOptions";

template <class T>
constexpr std::string_view integer_label() {
    constexpr auto kSigned = std::to_array<std::string_view>({"i8", "i16", "i32", "i64"});
    constexpr auto kUnsigned = std::to_array<std::string_view>({"u8", "u16", "u32", "u64"});
    // The byte width selects the label by its trailing zero bits: sizes 1, 2, 4 and 8 give 0, 1, 2
    // and 3. So int32_t yields "i32" and uint16_t yields "u16".
    return (std::is_signed_v<T> ? kSigned : kUnsigned)[std::countr_zero(sizeof(T))];
}

// What a JSON value is, as in "invalid type: <this>, expected ...".
std::string describe(dom::element e) {
    // Numbers are wrapped in backticks and strings are debug-quoted, so a message reads like:
    // invalid type: integer `5`, expected a string.
    switch (e.type()) {
        case dom::element_type::ARRAY: return "sequence";
        case dom::element_type::OBJECT: return "map";
        case dom::element_type::INT64: return "integer `" + std::to_string(e.get_int64().value_unsafe()) + "`";
        case dom::element_type::UINT64: return "integer `" + std::to_string(e.get_uint64().value_unsafe()) + "`";
        case dom::element_type::DOUBLE: {
            std::string out = "floating point `";
            json::append_float(out, e.get_double().value_unsafe());
            return out + "`";
        }
        case dom::element_type::STRING: {
            std::string out = "string ";
            json::append_debug_quoted(out, e.get_string().value_unsafe());
            return out;
        }
        case dom::element_type::BOOL: return e.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
        case dom::element_type::NULL_VALUE: return "null";
    }
    // Reached only for a type matching none of the cases above.
    return "value";
}

// Linear search that returns the first match. It returns N when the name is absent, and callers
// test for that against names.size().
template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return i;
    }
    return N;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    // For ["a","b"] the loop gives "`a` or `b`". For three names the "one of " prefix and ", "
    // separators give "one of `a`, `b`, `c`". A single name gives just "`a`".
    std::string out = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Any shape other than Unit, Newtype and Tuple is described as a struct variant.
std::string_view variant_kind(Shape shape) {
    switch (shape) {
        case Shape::Unit: return "unit variant";
        case Shape::Newtype: return "newtype variant";
        case Shape::Tuple: return "tuple variant";
        default: return "struct variant";
    }
}

// Reads one typed value from a parsed document.  Every read returns false
// after recording the first error; callers stop at once.
class Reader {
public:
    const std::string& error() const { return error_; }

    // Fills out from e, or returns false with error_ set; out may already be partly written when
    // it fails.
    template <class T>
    bool read(dom::element e, T& out);

private:
    // The failures build their messages out of line, so that the frames of
    // the recursive reads stay small (the nesting depth allows 1024 of them).
    [[gnu::noinline]] bool fail(std::initializer_list<std::string_view> parts);
    // name is appended right after expected with no separator, so expected carries its own
    // trailing space, as in "tuple variant " followed by the variant name.
    [[gnu::noinline]] bool invalid_type(dom::element e, std::string_view expected, std::string_view name = {});
    [[gnu::noinline]] bool invalid_value(dom::element e, std::string_view expected);
    // " in <name>" is added only when in_name is non-empty.
    [[gnu::noinline]] bool invalid_length(std::size_t got, std::size_t wanted, std::string_view in_name = {});
    [[gnu::noinline]] bool unknown_variant(std::string_view name, std::span<const std::string_view> names);

    // Every container the reader descends into is counted; see json::kParserMaxDepth.
    bool enter() {
        // Fails before incrementing, so a failed enter needs no decrement, and a Level is created
        // only after it succeeds.
        if (depth_ >= json::kMaxDepth) return fail({simdjson::error_message(simdjson::DEPTH_ERROR)});
        ++depth_;
        return true;
    }
    // Scope guard paired with a successful enter; its destructor undoes the increment on every
    // return path.
    struct Level {
        Reader& reader;
        ~Level() { --reader.depth_; }
    };

    // A union value: "Name" (no payload) or {"Name": payload}.
    bool read_tag(dom::element e, std::string_view& name, std::optional<dom::element>& payload);

    template <class T>
    bool read_integer(dom::element e, T& out);
    template <class T>
    bool read_time(dom::element e, T& out, std::optional<T> (*parse)(std::string_view), std::string_view expected);
    bool read_ref(dom::element e, ValueNodeRef& out);
    template <class E>
    bool read_enum(dom::element e, E& out);
    // Reads a std::variant<Ts...> into out: the variant itself, or the
    // Expression / Condition handle that wraps it.
    template <class Out, class... Ts>
    bool read_union(dom::element e, Out& out, std::type_identity<std::variant<Ts...>>);
    template <class A, class Out>
    bool read_alternative(std::optional<dom::element> payload, Out& out);
    template <class A>
    bool read_elements(dom::element e, A& a);
    template <class A>
    bool read_members(dom::element e, A& a, std::string_view expected, std::string_view name = {});
    template <class T>
    bool read_sequence(dom::element e, std::vector<T>& out);
    template <class A, class B>
    bool read_pair(dom::element e, std::pair<A, B>& out);

    // fail clears this before writing, so it holds one message, and since reads stop at once it is
    // the first failure.
    std::string error_;
    // Number of containers currently entered.
    std::size_t depth_ = 0;
};

// Returns false so that callers can write return fail(...).
bool Reader::fail(std::initializer_list<std::string_view> parts) {
    error_.clear();
    for (std::string_view part : parts) error_ += part;
    return false;
}

bool Reader::invalid_type(dom::element e, std::string_view expected, std::string_view name) {
    return fail({"invalid type: ", describe(e), ", expected ", expected, name});
}

bool Reader::invalid_value(dom::element e, std::string_view expected) {
    return fail({"invalid value: ", describe(e), ", expected ", expected});
}

bool Reader::invalid_length(std::size_t got, std::size_t wanted, std::string_view in_name) {
    return fail({"invalid length ", std::to_string(got), ", expected ", std::to_string(wanted), " elements",
                 in_name.empty() ? "" : " in ", in_name});
}

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return fail({"unknown variant `", name, "`, expected ", expected_names(names)});
}

// A string sets name and leaves payload empty; a one-member object sets both. name views the
// parsed document, so it is valid only while that document lives.
bool Reader::read_tag(dom::element e, std::string_view& name, std::optional<dom::element>& payload) {
    if (e.is_string()) {
        name = e.get_string().value_unsafe();
        return true;
    }
    if (e.is_object()) {
        dom::object object = e.get_object().value_unsafe();
        // Both {} and {"A":1,"B":2} are rejected here.
        if (object.size() != 1) return fail({"invalid value: map, expected map with a single key"});
        dom::key_value_pair member = *object.begin();
        name = member.key;
        payload = member.value;
        return true;
    }
    return invalid_type(e, "string or map");
}

// JSON integers arrive as int64 or uint64, and std::in_range rejects values outside T. For
// example, 300 read as uint8_t fails with "expected u8". A float such as 1.0 falls through to
// invalid_type.
template <class T>
bool Reader::read_integer(dom::element e, T& out) {
    if (e.type() == dom::element_type::INT64) {
        std::int64_t v = e.get_int64().value_unsafe();
        if (!std::in_range<T>(v)) return invalid_value(e, integer_label<T>());
        out = static_cast<T>(v);
        return true;
    }
    if (e.type() == dom::element_type::UINT64) {
        std::uint64_t v = e.get_uint64().value_unsafe();
        if (!std::in_range<T>(v)) return invalid_value(e, integer_label<T>());
        out = static_cast<T>(v);
        return true;
    }
    return invalid_type(e, integer_label<T>());
}

template <class T>
bool Reader::read_time(dom::element e, T& out, std::optional<T> (*parse)(std::string_view), std::string_view expected) {
    if (!e.is_string()) return invalid_type(e, "a string");
    std::optional<T> parsed = parse(e.get_string().value_unsafe());
    // A string that parse rejects gives invalid_value rather than invalid_type.
    if (!parsed) return invalid_value(e, expected);
    out = *parsed;
    return true;
}

// "x" is node x, column x; ["node", "column"] names both.
bool Reader::read_ref(dom::element e, ValueNodeRef& out) {
    if (e.is_string()) {
        out = ValueNodeRef(NodeName(e.get_string().value_unsafe()));
        return true;
    }
    if (e.is_array()) {
        dom::array items = e.get_array().value_unsafe();
        // Arrays of any other length, or with non-string items, fall through to the error below.
        if (items.size() == 2) {
            dom::element node = items.at(0).value_unsafe();
            dom::element column = items.at(1).value_unsafe();
            if (node.is_string() && column.is_string()) {
                out = ValueNodeRef(NodeName(node.get_string().value_unsafe()),
                                   ColumnName(column.get_string().value_unsafe()));
                return true;
            }
        }
    }
    // One message covers every mismatch, whether e is a number, an object or a malformed array.
    return fail({"data did not match any variant of untagged enum Raw"});
}

template <class E>
bool Reader::read_enum(dom::element e, E& out) {
    constexpr const auto& names = EnumNames<E>::names;
    std::string_view name;
    std::optional<dom::element> payload;
    if (!read_tag(e, name, payload)) return false;
    // The enum value is the name's position in EnumNames<E>::names, so that list must follow E's
    // declaration order.
    std::size_t index = index_of(names, name);
    if (index == names.size()) return unknown_variant(name, names);
    // An enum variant carries no payload, so {"Name": x} is rejected even when the name is known.
    if (payload) return fail({"invalid type: newtype variant, expected unit variant"});
    out = static_cast<E>(index);
    return true;
}

template <class Out, class... Ts>
bool Reader::read_union(dom::element e, Out& out, std::type_identity<std::variant<Ts...>>) {
    // Each alternative supplies its tag through a static name, and its position in Ts... is the
    // index matched below.
    static constexpr std::array<std::string_view, sizeof...(Ts)> names = {Ts::name...};
    std::string_view name;
    std::optional<dom::element> payload;
    if (!read_tag(e, name, payload)) return false;
    std::size_t index = index_of(names, name);
    if (index == names.size()) return unknown_variant(name, names);
    auto read_chosen = [&] {
        bool ok = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            static_cast<void>(((I == index ? (ok = read_alternative<Ts>(payload, out), true) : false) || ...));
        }
        (std::index_sequence_for<Ts...>{});
        return ok;
    };
    // A bare string tag has no payload to descend into and costs no depth; a tagged object counts
    // as one level.
    if (!payload) return read_chosen();
    if (!enter()) return false;
    Level level{*this};
    return read_chosen();
}

template <class A, class Out>
bool Reader::read_alternative(std::optional<dom::element> payload, Out& out) {
    static_assert(description_agrees<A>(), "field_names and fields() of a described type differ in number");
    // Default-built so that a unit alternative needs no input; the other shapes fill its fields in
    // place.
    A alternative{};
    if constexpr (A::shape == Shape::Unit) {
        // A unit alternative written as {"Name": ...} fails whatever the payload holds, even null.
        if (payload) return fail({"invalid type: newtype variant, expected unit variant"});
    } else {
        if (!payload) return fail({"invalid type: unit variant, expected ", variant_kind(A::shape)});
        bool ok;
        if constexpr (A::shape == Shape::Newtype) {
            // A newtype's payload is its single field, read directly with no wrapping array.
            ok = read(*payload, std::get<0>(alternative.fields()));
        } else if constexpr (A::shape == Shape::Tuple) {
            ok = read_elements(*payload, alternative);
        } else {
            static_assert(A::shape == Shape::Struct, "no JSON form for this alternative");
            ok = read_members(*payload, alternative, "struct variant ", A::name);
        }
        if (!ok) return false;
    }
    // Expression and Condition are handles constructed from the alternative; a plain std::variant
    // gets it emplaced.
    if constexpr (std::is_same_v<Out, Expression> || std::is_same_v<Out, Condition>) {
        out = Out(std::move(alternative));
    } else {
        out.template emplace<A>(std::move(alternative));
    }
    return true;
}

// A tuple variant's fields, as an array of exactly their count.
template <class A>
bool Reader::read_elements(dom::element e, A& a) {
    if (!e.is_array()) return invalid_type(e, "tuple variant ", A::name);
    dom::array items = e.get_array().value_unsafe();
    constexpr std::size_t count = field_count<A>();
    // The count is checked before entering, so [1,2,3] for a two-field variant fails as "invalid
    // length 3, expected 2 elements in" followed by its name.
    if (items.size() != count) return invalid_length(items.size(), count, A::name);
    if (!enter()) return false;
    Level level{*this};
    auto item = items.begin();
    // The && fold reads fields left to right and stops at the first failure. The length check
    // above keeps item from passing the end.
    return std::apply(
        [&](auto&... field) {
            return ([&](auto& f) {
                dom::element element = *item;
                ++item;
                return read(element, f);
            }(field) &&
                    ...);
        },
        a.fields());
}

// Struct and record fields: any order, unknown members skipped, optional
// fields may be missing.
template <class A>
bool Reader::read_members(dom::element e, A& a, std::string_view expected, std::string_view name) {
    static_assert(description_agrees<A>(), "field_names and fields() of a described type differ in number");
    // For records name is empty, giving e.g. "expected struct Rule"; struct variants pass "struct
    // variant " and their name.
    if (!e.is_object()) return invalid_type(e, expected, name);
    if (!enter()) return false;
    Level level{*this};
    constexpr std::size_t count = A::field_names.size();
    auto fields = a.fields();
    using Fields = decltype(fields);
    std::array<bool, count> seen{};
    dom::object object = e.get_object().value_unsafe();
    for (dom::key_value_pair member : object) {
        // Keys not in field_names, such as "type", map to count and are skipped without being
        // read.
        std::size_t index = index_of(A::field_names, member.key);
        if (index == count) continue;
        // A key given twice fails on its second occurrence, before that value is read.
        if (seen[index]) return fail({"duplicate field `", member.key, "`"});
        seen[index] = true;
        bool ok = true;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            // Same fold as in read_union. fields holds references into a, so the selected read
            // writes the member directly.
            static_cast<void>(((I == index ? (ok = read(member.value, std::get<I>(fields)), true) : false) || ...));
        }
        (std::make_index_sequence<count>{});
        if (!ok) return false;
    }
    // Optional fields, and fields a record declares defaulted, may be missing.
    constexpr auto optional = []<std::size_t... I>(std::index_sequence<I...>) {
        std::array<bool, count> out{IsOptional<std::remove_reference_t<std::tuple_element_t<I, Fields>>>::value...};
        if constexpr (requires { A::defaulted_fields; }) {
            for (std::size_t i = 0; i < count; ++i) out[i] = out[i] || A::defaulted_fields[i];
        }
        return out;
    }
    (std::make_index_sequence<count>{});
    for (std::size_t i = 0; i < count; ++i) {
        // Checked only after all members are read, so a duplicate or a bad value is reported
        // before any missing field.
        if (!seen[i] && !optional[i]) return fail({"missing field `", A::field_names[i], "`"});
    }
    return true;
}

template <class T>
bool Reader::read_sequence(dom::element e, std::vector<T>& out) {
    if (!e.is_array()) return invalid_type(e, "a sequence");
    if (!enter()) return false;
    Level level{*this};
    dom::array items = e.get_array().value_unsafe();
    // Cleared first, so a non-empty vector is replaced. On failure it keeps the elements read so
    // far, plus the default-built one that failed.
    out.clear();
    out.reserve(items.size());
    for (dom::element item : items) {
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

template <class A, class B>
bool Reader::read_pair(dom::element e, std::pair<A, B>& out) {
    if (!e.is_array()) return invalid_type(e, "a tuple of size 2");
    dom::array items = e.get_array().value_unsafe();
    // Length is checked before depth, so [1] reports "invalid length 1, expected 2 elements".
    if (items.size() != 2) return invalid_length(items.size(), 2);
    if (!enter()) return false;
    Level level{*this};
    return read(items.at(0).value_unsafe(), out.first) && read(items.at(1).value_unsafe(), out.second);
}

template <class T>
bool Reader::read(dom::element e, T& out) {
    // Order matters: the handle and reference types are tested first, and bool comes before
    // std::is_integral_v, since bool is integral.
    if constexpr (std::is_same_v<T, Expression>) {
        return read_union(e, out, std::type_identity<ExpressionVariant>());
    } else if constexpr (std::is_same_v<T, Condition>) {
        return read_union(e, out, std::type_identity<ConditionVariant>());
    } else if constexpr (std::is_same_v<T, ValueNodeRef>) {
        return read_ref(e, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!e.is_bool()) return invalid_type(e, "a boolean");
        out = e.get_bool().value_unsafe();
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer(e, out);
    } else if constexpr (std::is_same_v<T, double>) {
        // Any number; integers are widened.
        if (!e.is_number()) return invalid_type(e, "f64");
        // get_double also accepts integer elements, so 3 reads as 3.0.
        out = e.get_double().value_unsafe();
        return true;
    } else if constexpr (std::is_same_v<T, std::string> || IsName<T>::value) {
        if (!e.is_string()) return invalid_type(e, "a string");
        out = T(e.get_string().value_unsafe());
        return true;
    } else if constexpr (NamedEnum<T>) {
        return read_enum(e, out);
    } else if constexpr (std::is_same_v<T, Date>) {
        return read_time(e, out, &parse_date, "a date (YYYY-MM-DD)");
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return read_time(e, out, &parse_date_time, "a date-time (YYYY-MM-DDTHH:MM:SS)");
    } else if constexpr (IsOptional<T>::value) {
        // null resets the optional; any other value is read into a newly emplaced T.
        if (e.is_null()) {
            out.reset();
            return true;
        }
        return read(e, out.emplace());
    } else if constexpr (IsVector<T>::value) {
        return read_sequence(e, out);
    } else if constexpr (IsPair<T>::value) {
        return read_pair(e, out);
    } else if constexpr (IsVariant<T>::value) {
        return read_union(e, out, std::type_identity<T>());
    } else {
        // Every remaining type must be a described record, or this fails to compile.
        static_assert(Described<T> && T::shape == Shape::Record, "no JSON form for this type");
        return read_members(e, out, kRecordLabel<T>);
    }
}

template <class T>
Result<T> read_json(std::string_view text) {
    return json::with_parser(text.size(), [&](dom::parser& parser) -> Result<T> {
        dom::element root;
        // Parse errors and read errors both come back as an Error carrying the message text.
        if (auto error = json::parse_document(parser, text, root)) return Error{simdjson::error_message(error)};
        Reader reader;
        // Default-built; if the read fails partway, only the Error is returned and this value is
        // dropped.
        T out{};
        if (!reader.read(root, out)) return Error{reader.error()};
        return out;
    });
}

}  // namespace

// Each public reader instantiates read_json for its type, and Reader::read's dispatch decides the
// JSON form.
Result<Expression> read_expression(std::string_view json) { return read_json<Expression>(json); }
Result<Condition> read_condition(std::string_view json) { return read_json<Condition>(json); }
Result<RuleSet> read_rule_set(std::string_view json) { return read_json<RuleSet>(json); }
Result<Aggregation> read_aggregation(std::string_view json) { return read_json<Aggregation>(json); }
Result<ValueNodeRef> read_value_node_ref(std::string_view json) { return read_json<ValueNodeRef>(json); }
Result<Breakdown> read_breakdown(std::string_view json) { return read_json<Breakdown>(json); }

}  // namespace quelt::tree
