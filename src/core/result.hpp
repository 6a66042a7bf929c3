// The one shape of failure of the library and the remote layer.
//
// `Result<T, E>` holds a value or an error; `Status` (`Result<void, E>`) holds
// nothing or an error.  The error type defaults to `Error` (a message); any
// other error type carries a `message` member and whatever else its callers
// branch on (HttpFailure, GraphError).  Each function returning one names,
// in its comment, the failures it returns.  What cannot be answered by a
// value (a tree too large to walk: LimitExceeded, memory: bad_alloc) is
// thrown instead and said so where it can happen.
//
//     Result<Config> loaded = load(path);
//     if (!loaded) return Error{"Failed: " + loaded.error()};
//     use(loaded.value());
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelt {

struct Error {
    std::string message;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    // The error (only when !ok()), and its message.
    const E& failure() const { return std::get<1>(state_); }
    const std::string& error() const { return failure().message; }

private:
    std::variant<T, E> state_;
};

// Nothing, or an error.  A default-constructed Status is success: `return {};`.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    // The error (only when !ok()), and its message.
    const E& failure() const { return *error_; }
    E& failure() { return *error_; }
    const std::string& error() const { return error_->message; }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace quelt
