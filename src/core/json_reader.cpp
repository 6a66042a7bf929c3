/*
 * Parses JSON text into the Value tree with simdjson's DOM. parse takes a parser from with_parser.
 * parse_document sizes that parser and retries once with oversized integers rewritten as doubles.
 * Converter then walks the DOM recursively and enforces kMaxDepth itself.
 */
#include "core/json_reader.hpp"

#include "core/json_parser.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

namespace quelt::json {

namespace {

namespace dom = simdjson::dom;

class Converter {
public:
    bool too_deep() const { return too_deep_; }

    // `depth` counts the containers around e.
    Value convert(dom::element e, std::size_t depth) {
        // Each case reads the alternative that matches the reported type, so the unchecked getters
        // cannot fail.
        switch (e.type()) {
            case dom::element_type::ARRAY: return convert_array(e.get_array().value_unsafe(), depth);
            case dom::element_type::OBJECT: return convert_object(e.get_object().value_unsafe(), depth);
            case dom::element_type::INT64: return Value(e.get_int64().value_unsafe());
            case dom::element_type::UINT64: return Value(e.get_uint64().value_unsafe());
            case dom::element_type::DOUBLE: return Value(e.get_double().value_unsafe());
            case dom::element_type::STRING: return Value(e.get_string().value_unsafe());
            case dom::element_type::BOOL: return Value(e.get_bool().value_unsafe());
            case dom::element_type::NULL_VALUE: return Value();
        }
        return Value();
    }

private:
    bool enter(std::size_t depth) {
        // The flag is sticky: once it is set, every later container comes back empty, and parse
        // then discards the whole result.
        if (depth >= kMaxDepth) too_deep_ = true;
        return !too_deep_;
    }

    Value convert_array(dom::array a, std::size_t depth) {
        Array out;
        if (!enter(depth)) return out;
        out.reserve(a.size());
        for (dom::element element : a) out.push_back(convert(element, depth + 1));
        return out;
    }

    Value convert_object(dom::object o, std::size_t depth) {
        if (!enter(depth)) return Object();
        std::vector<Object::Member> members;
        members.reserve(o.size());
        for (dom::key_value_pair member : o) {
            // Keys are copied into std::string because the DOM's key views live only as long as
            // the parser.
            members.emplace_back(std::string(member.key), convert(member.value, depth + 1));
        }
        return Object::from_unsorted(std::move(members));
    }

    bool too_deep_ = false;
};

bool is_number_char(char c) {
    // Signs, dots and exponent letters count as well, so a whole numeric token such as 1.5e+3 is
    // taken at once and then rejected as not an integer.
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether token is a JSON integer (-?[0-9]+) outside both u64 and i64.
bool is_big_integer(std::string_view token) {
    std::string_view digits = token.substr(token.starts_with('-') ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::errc ec;
    if (token.starts_with('-')) {
        std::int64_t i;
        ec = std::from_chars(token.data(), token.data() + token.size(), i).ec;
    } else {
        std::uint64_t u;
        ec = std::from_chars(token.data(), token.data() + token.size(), u).ec;
    }
    // For example, 18446744073709551616 overflows u64 and -9223372036854775809 overflows i64, so
    // both qualify; 18446744073709551615 fits u64 and does not.
    return ec == std::errc::result_out_of_range;
}

}  // namespace

// simdjson's DOM rejects integers beyond the 64-bit ranges as malformed
// numbers.  Copies text to out with ".0" appended to each such integer, so
// that a second parse reads them as doubles.  Returns false if there is none
// (the number error is real then).
bool mark_big_integers_as_floats(std::string_view text, std::string& out) {
    bool marked = false;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            // String contents are skipped, honouring backslash escapes, so digits inside strings
            // are never rewritten.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (is_number_char(text[i])) {
            std::size_t start = i;
            while (i < text.size() && is_number_char(text[i])) ++i;
            if (is_big_integer(text.substr(start, i - start))) {
                // Copies everything since the last insertion up to the end of the integer, then
                // adds ".0": [1, 99999999999999999999] becomes [1, 99999999999999999999.0].
                out.append(text, copied, i - copied);
                out += ".0";
                copied = i;
                marked = true;
            }
        } else {
            ++i;
        }
    }
    if (marked) out.append(text.substr(copied));
    return marked;
}

simdjson::error_code parse_document(dom::parser& parser, std::string_view text, dom::element& root, BigIntegers big) {
    // Reallocates only when the depth limit differs or the capacity is short, so a reused parser
    // keeps its buffers.
    if (parser.max_depth() != kParserMaxDepth || parser.capacity() < text.size()) {
        if (auto error = parser.allocate(text.size(), kParserMaxDepth)) return error;
    }
    // Copies the text into the parser's own padded buffer.
    auto error = parser.parse(text.data(), text.size()).get(root);
    std::string marked;
    // Only a number error can come from an oversized integer; with Reject, or when no such integer
    // is found, the first error stands.
    if (error == simdjson::NUMBER_ERROR && big == BigIntegers::AsDoubles && mark_big_integers_as_floats(text, marked)) {
        error = parser.parse(marked.data(), marked.size()).get(root);
    }
    return error;
}

simdjson::error_code parse_document_in_place(dom::parser& parser, std::string& text, dom::element& root,
                                             BigIntegers big) {
    if (parser.max_depth() != kParserMaxDepth || parser.capacity() < text.size()) {
        if (auto error = parser.allocate(text.size(), kParserMaxDepth)) return error;
    }
    // The padding is reserved past size() so that simdjson can read beyond the text without
    // copying it; passing false tells it not to reallocate.
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    auto error = parser.parse(text.data(), text.size(), false).get(root);
    std::string marked;
    if (error == simdjson::NUMBER_ERROR && big == BigIntegers::AsDoubles && mark_big_integers_as_floats(text, marked)) {
        // The rewritten copy is parsed with Reject, so there is at most one retry.
        error = parse_document_in_place(parser, marked, root, BigIntegers::Reject);
    }
    return error;
}

Result<Value> parse(std::string_view text) {
    return with_parser(text.size(), [&](dom::parser& parser) -> Result<Value> {
        dom::element root;
        if (auto error = parse_document(parser, text, root, BigIntegers::AsDoubles)) {
            return Error{simdjson::error_message(error)};
        }
        Converter converter;
        Value out = converter.convert(root, 0);
        // A tree that is too deep is reported as simdjson's depth error, although simdjson itself
        // accepted it.
        if (converter.too_deep()) return Error{simdjson::error_message(simdjson::DEPTH_ERROR)};
        return out;
    });
}

}  // namespace quelt::json
