// A blocking HTTP/HTTPS client on libcurl, safe to share between threads.
//
// One client owns one connection pool (a curl share handle holding
// connections, DNS entries and TLS sessions) and a small stock of easy
// handles, so consecutive requests from any thread reuse connections.
// Redirects are followed (at most 10, HTTP and HTTPS only); libcurl never
// forwards an Authorization header to another host.  TLS peers are always
// verified against the trust store of trust_store.hpp.  Answers are read only
// as far as a size limit and only when complete: a server cannot fill memory
// or pass a cut-off answer as a whole one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quelt::remote {

struct HttpResponse {
    long status = 0;
    std::string content_type;  // empty when the response had none
    std::string body;
};

// One request header.  An empty value is sent as an empty header, not left out.
struct HttpHeader {
    std::string name;
    std::string value;
};

// Why `post` gave no response.  `transport` is set when the message is
// libcurl's own description of a connection, TLS or timeout failure;
// `cancelled` when the caller's CancelCheck abandoned the request; otherwise
// this client refused the request or the answer (a NUL byte in the URL, a
// request head or an answer beyond a limit, an answer cut short) and the
// message says which.
struct HttpFailure {
    std::string message;
    bool transport = false;
    bool cancelled = false;
};

// Asked on the waiting thread about every kCancelPollInterval while a request
// is in progress (and while it waits for another thread's token request);
// true abandons the request: the transfer is aborted, its connection closed,
// and the request fails with kCancelledMessage.  An empty check never cancels.
using CancelCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};
inline constexpr std::string_view kCancelledMessage = "the request was cancelled";

// The largest request head libcurl builds: the request line and headers, with
// a body under 64 KiB sent along in the same buffer.
inline constexpr std::size_t kMaxRequestHead = std::size_t{1024} * 1024;

// Answers are read up to this many decoded body bytes, unless the environment
// variable named by kMaxResponseVariable gives another whole number.
inline constexpr std::uint64_t kDefaultMaxResponseBytes = std::uint64_t{1} << 30;
inline constexpr const char* kMaxResponseVariable = "QUELT_MAX_RESPONSE_BYTES";

class HttpClient {
public:
    // `timeout_seconds` bounds each request as a whole (connect, send, receive).
    // Fails with libcurl's message when the connection pool cannot be made.
    static Result<std::shared_ptr<HttpClient>> create(std::uint64_t timeout_seconds);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with `headers`: a response of any status, or an
    // HttpFailure.  Fails before sending when the URL holds a NUL byte, the
    // answer limit is not a whole number or the request head would exceed
    // kMaxRequestHead; fails when the connection does (libcurl's description,
    // `transport`), when the request is cancelled (`cancelled`), when the
    // answer ends inside its headers or before its announced length, when a
    // response header line exceeds libcurl's limit, or when the decoded body
    // exceeds the answer limit.
    Result<HttpResponse, HttpFailure> post(const std::string& url, const std::vector<HttpHeader>& headers,
                                           std::string_view body,
                                           std::optional<std::uint64_t> timeout_seconds = std::nullopt,
                                           const CancelCheck& cancel = {}) const;

    std::uint64_t timeout_seconds() const noexcept { return timeout_seconds_; }

private:
    struct Pool;
    explicit HttpClient(std::uint64_t timeout_seconds, std::unique_ptr<Pool> pool);

    std::uint64_t timeout_seconds_;
    std::unique_ptr<Pool> pool_;
};

// The answer limit: kDefaultMaxResponseBytes, or the whole number in the
// environment variable kMaxResponseVariable (values beyond 2^64-1 mean no
// practical limit); anything else is an error naming the variable.
Result<std::uint64_t> max_response_bytes();

// The line handed to libcurl for `header`: "Name: value", or "Name;" for an
// empty (or blank) value, which libcurl would otherwise leave out.
std::string header_line(const HttpHeader& header);

// Whether `value` may be sent as a header value; fails with "failed to parse
// header value" on CR, LF, NUL or another control character.
Status check_header_value(std::string_view value);

// The standard reason phrase of an HTTP status ("Not Found").
std::string_view reason_phrase(long status);

}  // namespace quelt::remote
