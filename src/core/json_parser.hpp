// The one place where simdjson DOM parsers are set up: the depth limit, a
// per-thread parser reused for small documents, and the second reading that
// takes integers beyond 64 bits as doubles.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_value.hpp"

namespace quelt::json {

// simdjson stops once the nesting of non-empty containers reaches its
// max_depth and never counts empty ones: one more than kMaxDepth lets every
// non-empty container up to kMaxDepth through, and the readers' own count
// catches an empty container one level further.
inline constexpr std::size_t kParserMaxDepth = kMaxDepth + 1;

// Larger documents get a parser of their own, so that a thread does not
// keep buffers sized for its largest document forever.
inline constexpr std::size_t kReusedParserLimit = std::size_t{256} * 1024;

enum class BigIntegers { Reject, AsDoubles };

// Parses `text` with `parser` (sized for it first).  The DOM copies what it
// keeps, so `root` stays valid as long as the parser, not the text.
simdjson::error_code parse_document(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& root,
                                    BigIntegers big = BigIntegers::Reject);

// The same for a text that may be read in place: padding is reserved at the
// end of the string's buffer instead of copying the text.
simdjson::error_code parse_document_in_place(simdjson::dom::parser& parser, std::string& text,
                                             simdjson::dom::element& root, BigIntegers big = BigIntegers::Reject);

// Calls f(parser) with this thread's reusable parser, or with a new one for
// a document larger than kReusedParserLimit.
template <class F>
decltype(auto) with_parser(std::size_t text_size, F&& f) {
    if (text_size > kReusedParserLimit) {
        simdjson::dom::parser parser;
        return f(parser);
    }
    thread_local simdjson::dom::parser parser;
    return f(parser);
}

// Answers up to this size are parsed by a parser that the thread keeps, so
// that repeated calls reuse its buffers (about ten times this size at
// most); larger answers get a parser of their own, freed afterwards.
inline constexpr std::size_t kReusedAnswerParserLimit = std::size_t{1024} * 1024;

// Calls f(parser) with this thread's answer parser, or with a new one for a
// text larger than kReusedAnswerParserLimit or while the thread's parser is
// still in use further up the stack (converting an answer to Python objects
// can run Python code, which can read another answer).
template <class F>
decltype(auto) with_answer_parser(std::size_t text_size, F&& f) {
    thread_local simdjson::dom::parser reused;
    thread_local bool busy = false;
    if (text_size > kReusedAnswerParserLimit || busy) {
        simdjson::dom::parser parser;
        return f(parser);
    }
    busy = true;
    struct Release {
        ~Release() { busy = false; }
    } release;
    return f(reused);
}

}  // namespace quelt::json
