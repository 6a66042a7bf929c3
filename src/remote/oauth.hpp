// OAuth 2.0 client-credentials tokens, cached until shortly before they
// expire.  One exchange at most is in flight per provider: callers that
// arrive meanwhile wait for it and then reuse the fresh token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "remote/http_client.hpp"
#include "remote/secret_mask.hpp"

namespace quelt::remote {

struct OAuthSettings {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string authorize_endpoint;
    std::optional<std::string> token_endpoint;
    std::optional<std::vector<std::string>> scopes;
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::uint64_t> expires_in;
};

// One client-credentials exchange; the error is the text callers see
// ("Failed fetching token: ...", "No token endpoint URL specified", ...),
// with the client secret masked wherever it quotes the server.
Result<TokenResponse> client_credentials_token(const OAuthSettings& settings, const HttpClient& http,
                                               const CancelCheck& cancel = {});

// How long a token is reused: expires_in - 30 s (not below 0), or 270 s.
std::chrono::seconds reuse_period(std::optional<std::uint64_t> expires_in);

class TokenProvider {
public:
    TokenProvider(OAuthSettings settings, std::shared_ptr<HttpClient> http)
        : settings_(std::move(settings)), http_(std::move(http)) {}

    // A token still valid, or a fresh one (client_credentials_token, whose
    // errors it returns).  `cancel` is asked while the exchange runs and while
    // this call waits for another thread's exchange (see CancelCheck); a
    // cancelled wait fails with kCancelledMessage.
    Result<std::string> get_token(const CancelCheck& cancel = {});

private:
    OAuthSettings settings_;
    std::shared_ptr<HttpClient> http_;
    std::timed_mutex lock_;  // held across the exchange
    std::optional<std::string> token_;
    std::chrono::steady_clock::time_point expires_at_;
};

// application/x-www-form-urlencoded escaping and standard Base64 (padded).
std::string form_urlencode(std::string_view text);
std::string base64(std::string_view bytes);

// The credentials of the Basic Authorization header: Base64 of the
// form-encoded id and secret joined by a colon.
std::string basic_credentials(std::string_view client_id, std::string_view client_secret);

// Adds the client secret to `mask` in each form it is sent in: as given,
// form-encoded and inside the Basic credentials.
void mask_client_secret(SecretMask& mask, std::string_view client_id, std::string_view client_secret);

}  // namespace quelt::remote
