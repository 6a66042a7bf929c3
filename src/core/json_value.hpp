// The JSON value model for free-form data: parameters of HTTP sources,
// runtime parameters and decoded results.
//
// Numbers are kept exactly as the wire gives them: a non-negative integer
// as u64, a negative one as i64, anything else as a finite double.  Object
// members are kept sorted by key in ascending byte order, each key once, so
// that writing an object always gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelt::json {

// Deepest array/object nesting accepted anywhere a JSON value is built
// (reading text, converting Python objects).  Keeps every recursive walk
// far away from the end of the C stack.
inline constexpr std::size_t kMaxDepth = 1024;

class Value;
using Array = std::vector<Value>;

// Members sorted by key (byte-wise), keys unique.  Value is still incomplete
// here, so the members that use the member vector are defined after it.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using ConstIterator = std::vector<Member>::const_iterator;

    Object() = default;
    // Takes members in any order; for a repeated key the last one wins.
    static Object from_unsorted(std::vector<Member> members);

    // Inserts or replaces.
    void set(std::string key, Value value);
    const Value* find(std::string_view key) const;

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    ConstIterator begin() const noexcept;
    ConstIterator end() const noexcept;

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Member> members_;
};

struct Null {
    friend bool operator==(Null, Null) = default;
};

class Value {
public:
    using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Value() noexcept = default;
    Value(Null) noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : storage_(b) {}
    // Integers are normalised: non-negative values are stored as u64.
    Value(std::int64_t i) noexcept {
        if (i >= 0) storage_ = static_cast<std::uint64_t>(i);
        else storage_ = i;
    }
    Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
    Value(std::uint64_t u) noexcept : storage_(u) {}
    // The caller guarantees a finite double.
    Value(double d) noexcept : storage_(d) {}
    Value(std::string s) noexcept : storage_(std::move(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(Array a) noexcept : storage_(std::move(a)) {}
    Value(Object o) noexcept : storage_(std::move(o)) {}

    const Storage& storage() const noexcept { return storage_; }

    bool is_null() const noexcept { return std::holds_alternative<Null>(storage_); }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(storage_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(storage_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&storage_);
    }

    friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

private:
    Storage storage_;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::ConstIterator Object::begin() const noexcept { return members_.begin(); }
inline Object::ConstIterator Object::end() const noexcept { return members_.end(); }

}  // namespace quelt::json
