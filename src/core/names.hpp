// Name types of the calculation graph: immutable strings behind a shared,
// reference-counted handle, so copying a name never copies its text.
// Names compare and order by their bytes; nothing checks their content.
// Graphs repeat a few names very many times, so what writing a name as a
// JSON string needs (escapes, non-ASCII bytes) is worked out once, when the
// name is made.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_escape.hpp"

namespace quelt {

// A hash of a text that reads it eight bytes at a time in four independent
// lanes: generated names embed earlier ones and can run to many kilobytes.
inline std::size_t text_hash(std::string_view s) noexcept {
    constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL;
    constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4FULL;
    auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    auto load = [](const char* q) {
        std::uint64_t w;
        std::memcpy(&w, q, sizeof w);
        return w;
    };
    auto mix = [&](std::uint64_t acc, std::uint64_t w) { return rotl(acc + w * k2, 31) * k1; };
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::uint64_t h = k2;
    if (n >= 32) {
        std::uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
        for (; i + 32 <= n; i += 32) {
            a = mix(a, load(p + i));
            b = mix(b, load(p + i + 8));
            c = mix(c, load(p + i + 16));
            d = mix(d, load(p + i + 24));
        }
        h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
    }
    h += n;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ mix(0, load(p + i)), 27) * k1 + k2;
    for (; i < n; ++i) h = rotl(h ^ (static_cast<unsigned char>(p[i]) * k1), 11) * k2;
    h ^= h >> 33;
    h *= k2;
    h ^= h >> 29;
    h *= k1;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

class SharedString {
public:
    SharedString() = default;
    SharedString(std::string_view text) : text_(std::make_shared<const Text>(text)) {}
    SharedString(const std::string& text) : SharedString(std::string_view(text)) {}
    SharedString(std::string&& text) : text_(std::make_shared<const Text>(std::move(text))) {}
    SharedString(const char* text) : SharedString(std::string_view(text)) {}

    std::string_view view() const noexcept { return text_ ? std::string_view(text_->text) : std::string_view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const noexcept { return view().empty(); }
    // Written as a JSON string, the text needs no escaping.
    bool json_plain() const noexcept { return !text_ || text_->traits.plain; }
    // No byte of the text is from 0x80 up.
    bool ascii() const noexcept { return !text_ || text_->traits.ascii; }
    // The hash of the text, computed once when the name is made: generated
    // names embed earlier ones and can grow long, and graphs index them by name.
    std::size_t hash() const noexcept { return text_ ? text_->hash : kEmptyHash; }

    friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
        return a.text_ == b.text_ || a.view() == b.view();
    }
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
        // string_view's comparison is char_traits<char>::compare: unsigned bytes.
        int c = a.view().compare(b.view());
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }

protected:
    struct Text {
        explicit Text(std::string_view s) : Text(std::string(s)) {}
        explicit Text(std::string&& s) : text(std::move(s)), traits(json::text_traits(text)), hash(text_hash(text)) {}
        std::string text;
        json::TextTraits traits;
        std::size_t hash;
    };
    static inline const std::size_t kEmptyHash = text_hash(std::string_view());
    std::shared_ptr<const Text> text_;
};

// One distinct type per kind of name, so a column cannot be passed where a
// node is expected.  Converting between kinds shares the buffer.
template <class Tag>
class Name : public SharedString {
public:
    using SharedString::SharedString;
    Name() = default;

    template <class OtherTag>
    static Name from(const Name<OtherTag>& other) {
        Name n;
        n.text_ = other.shared();
        return n;
    }
    const std::shared_ptr<const Text>& shared() const noexcept { return text_; }
};

using NodeName = Name<struct NodeNameTag>;
using ColumnName = Name<struct ColumnNameTag>;
using DataViewName = Name<struct DataViewNameTag>;
using BranchId = Name<struct BranchIdTag>;

// A node whose name doubles as the name of the column it produces.
inline ColumnName to_column_name(const NodeName& node) { return ColumnName::from(node); }

}  // namespace quelt

template <class Tag>
struct std::hash<quelt::Name<Tag>> {
    std::size_t operator()(const quelt::Name<Tag>& n) const noexcept { return n.hash(); }
};
