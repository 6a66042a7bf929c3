// A blocking HTTP/HTTPS client on libcurl, safe to share between threads.
//
// One client owns one connection pool (a curl share handle holding
// connections, DNS entries and TLS sessions) and a small stock of easy
// handles, so consecutive requests from any thread reuse connections.
// Redirects are followed (at most 10, HTTP and HTTPS only); libcurl never
// forwards an Authorization header to another host.  TLS peers are always
// verified against the trust store of trust_store.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt::remote {

struct HttpResponse {
    long status = 0;
    std::string content_type;  // empty when the response had none
    std::string body;
};

class HttpClient {
public:
    // `timeout_seconds` bounds each request as a whole (connect, send, receive).
    static Result<std::shared_ptr<HttpClient>> create(std::uint64_t timeout_seconds);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body`; `headers` are "Name: value" lines.  A transport failure
    // (connection, TLS, timeout) gives curl's description.
    Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers, std::string_view body,
                              std::optional<std::uint64_t> timeout_seconds = std::nullopt) const;

    std::uint64_t timeout_seconds() const noexcept { return timeout_seconds_; }

private:
    struct Pool;
    explicit HttpClient(std::uint64_t timeout_seconds, std::unique_ptr<Pool> pool);

    std::uint64_t timeout_seconds_;
    std::unique_ptr<Pool> pool_;
};

// nullopt when `value` may be sent as a header value, else why not.
std::optional<std::string> header_value_error(std::string_view value);

// The standard reason phrase of an HTTP status ("Not Found").
std::string_view reason_phrase(long status);

}  // namespace quelt::remote
