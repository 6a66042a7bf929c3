// Finding the bytes that a JSON string cannot hold raw: '"', '\\' and the
// control bytes below 0x20.  Everything else, UTF-8 included, is written as
// it is.  Sixteen bytes at a time with SSE2 (part of every x86-64), eight at
// a time elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt::json {

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The length of the longest prefix of `s` starting at `from` that needs no
// escaping.  Clears `ascii` when a byte from 0x80 up is seen (bytes past the
// prefix may be looked at as well; they belong to the same text).
inline std::size_t plain_run(std::string_view s, std::size_t from, bool& ascii) {
    const char* data = s.data();
    const std::size_t n = s.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    int high = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // x <= 0x1f, unsigned: the maximum with 0x1f is 0x1f itself.
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, last_control), last_control);
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
        int found = _mm_movemask_epi8(_mm_or_si128(control, special));
        high |= _mm_movemask_epi8(x);
        if (found) {
            if (high) ascii = false;
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found))) - from;
        }
    }
    if (high) ascii = false;
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
        high |= w;
        if (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) break;
    }
    if (high & kHigh) ascii = false;
#endif
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (needs_escape(c)) break;
        if (c >= 0x80) ascii = false;
    }
    return i - from;
}

// What writing a text as a JSON string involves, worked out once for texts
// that are written many times (names).
struct TextTraits {
    bool plain = true;  // nothing to escape
    bool ascii = true;  // no byte from 0x80 up
};

inline TextTraits text_traits(std::string_view s) {
    TextTraits t;
    std::size_t run = plain_run(s, 0, t.ascii);
    if (run != s.size()) {
        t.plain = false;
        for (std::size_t i = run; i < s.size(); ++i) {
            if (static_cast<unsigned char>(s[i]) >= 0x80) t.ascii = false;
        }
    }
    return t;
}

}  // namespace quelt::json
