/*
 * Runs the OAuth client-credentials exchange: both endpoints are checked, a form body and optional
 * Basic credentials are built, the request goes through HttpClient::post, and the answer becomes a
 * token or an error. Every form of the client secret is put into a SecretMask before posting, so
 * any text quoted from the server passes through it. TokenProvider::get_token serializes exchanges
 * under its timed mutex. It hands back the cached token until expires_at_, otherwise it fetches a
 * new one and stores it with reuse_period.
 */
#include "remote/oauth.hpp"

#include "core/text.hpp"

#include <algorithm>

#include "core/json_reader.hpp"
#include "remote/url.hpp"

namespace quelt::remote {

// Only A-Z, a-z, 0-9 and "*-._" pass unchanged, a space becomes '+', and every other byte becomes
// %XX in upper-case hex; "a b/c" gives "a+b%2Fc".
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // Reading the byte as unsigned char keeps both nibble indexes within 0..15, so a byte
            // such as 0xE9 gives "%E9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The reservation is exactly the padded output length: 2 input bytes give (2+2)/3*4 = 4
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        // One or two bytes remain; for "Ma" n is 0x4D6100, giving "TWE" and one '='.
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Both parts are form-encoded before joining, so a colon inside the id is sent as %3A and cannot
// be mistaken for the separator.
std::string basic_credentials(std::string_view client_id, std::string_view client_secret) {
    return base64(form_urlencode(client_id) + ":" + form_urlencode(client_secret));
}

void mask_client_secret(SecretMask& mask, std::string_view client_id, std::string_view client_secret) {
    mask.add(client_secret);
    mask.add(form_urlencode(client_secret));
    mask.add(basic_credentials(client_id, client_secret));
}

// A token is dropped 30 s before it expires; for example expires_in 3600 gives 3570 s, and 20
// gives 0, so the next call fetches again.
std::chrono::seconds reuse_period(std::optional<std::uint64_t> expires_in) {
    if (!expires_in) return std::chrono::seconds(270);
    // The cap is 100 years (3,153,600,000 s), so that adding the period to steady_clock::now()
    // stays in range.
    std::uint64_t capped = std::min<std::uint64_t>(*expires_in, 100ull * 365 * 24 * 3600);
    return std::chrono::seconds(capped > 30 ? capped - 30 : 0);
}

namespace {

Error fetch_error(const std::string& message) { return Error{"Failed fetching token: " + message}; }

// The message for a non-200 answer of the token endpoint; the texts it
// quotes from the answer pass through `secrets`.
std::string error_response_text(const std::string& body, const SecretMask& secrets) {
    // The error member must be a string, and error_description and error_uri must each be absent,
    // null or a string. Otherwise only the generic parse message is returned and nothing from the
    // answer is quoted.
    if (body.empty()) return "Other error: server returned empty error response";
    auto parsed = json::parse(body);
    const json::Object* object = parsed.ok() ? parsed.value().get_if<json::Object>() : nullptr;
    const json::Value* error = object ? object->find("error") : nullptr;
    if (!error || !error->is<std::string>()) return "Failed to parse server response";
    const json::Value* description = object->find("error_description");
    const json::Value* uri = object->find("error_uri");
    auto optional_text = [](const json::Value* v) { return !v || v->is_null() || v->is<std::string>(); };
    if (!optional_text(description) || !optional_text(uri)) return "Failed to parse server response";
    std::string text = "Server returned error response: " + secrets.apply(error->as<std::string>());
    if (description && description->is<std::string>()) text += ": " + secrets.apply(description->as<std::string>());
    if (uri && uri->is<std::string>()) text += " (see " + secrets.apply(uri->as<std::string>()) + ")";
    return text;
}

// The token of a 200 answer; fails with "Failed fetching token: ..." (the
// server's error response, or what is wrong with the answer).
Result<TokenResponse> read_token_response(const HttpResponse& response, const SecretMask& secrets) {
    if (response.status != 200) return fetch_error(error_response_text(response.body, secrets));
    // An absent Content-Type is accepted, and the test is a case-insensitive prefix, so
    // "application/json; charset=utf-8" passes.
    if (!response.content_type.empty() && !ascii_lower(response.content_type).starts_with("application/json")) {
        return fetch_error("Other error: unexpected response Content-Type: \"" + secrets.apply(response.content_type) +
                           "\", should be `application/json`");
    }
    if (response.body.empty()) return fetch_error("Other error: server returned empty response body");
    auto parsed = json::parse(response.body);
    const json::Object* object = parsed.ok() ? parsed.value().get_if<json::Object>() : nullptr;
    const json::Value* access_token = object ? object->find("access_token") : nullptr;
    const json::Value* token_type = object ? object->find("token_type") : nullptr;
    const json::Value* expires_in = object ? object->find("expires_in") : nullptr;
    // expires_in may be absent, null or an unsigned integer; any other form of it rejects the
    // whole answer.
    if (!access_token || !access_token->is<std::string>() || !token_type || !token_type->is<std::string>() ||
        (expires_in && !expires_in->is_null() && !expires_in->is<std::uint64_t>())) {
        return fetch_error("Failed to parse server response");
    }
    TokenResponse token{access_token->as<std::string>(), std::nullopt};
    if (expires_in && expires_in->is<std::uint64_t>()) token.expires_in = expires_in->as<std::uint64_t>();
    return token;
}

}  // namespace

Result<TokenResponse> client_credentials_token(const OAuthSettings& settings, const HttpClient& http,
                                               const CancelCheck& cancel) {
    if (Status url = check_absolute_url(settings.authorize_endpoint); !url) {
        return Error{"Auth endpoint is invalid: " + url.error()};
    }
    if (!settings.token_endpoint) return Error{"No token endpoint URL specified"};
    if (Status url = check_absolute_url(*settings.token_endpoint); !url) {
        return Error{"Token endpoint is invalid: " + url.error()};
    }

    std::vector<HttpHeader> headers = {{"Accept", "application/json"},
                                       {"Content-Type", "application/x-www-form-urlencoded"}};
    std::string body = "grant_type=client_credentials";
    // The scopes are joined by spaces before encoding, so ["read","write"] is sent as
    // "&scope=read+write"; an empty list sends no scope parameter.
    if (settings.scopes && !settings.scopes->empty()) {
        std::string joined;
        for (const auto& scope : *settings.scopes) {
            if (!joined.empty()) joined += ' ';
            joined += scope;
        }
        body += "&scope=" + form_urlencode(joined);
    }
    SecretMask secrets;
    // With a secret the credentials travel in the Basic header; without one, only client_id goes
    // in the body.
    if (settings.client_secret) {
        headers.push_back({"Authorization", "Basic " + basic_credentials(settings.client_id, *settings.client_secret)});
        mask_client_secret(secrets, settings.client_id, *settings.client_secret);
    } else {
        body += "&client_id=" + form_urlencode(settings.client_id);
    }
    // With no timeout given here, the post falls back on the client's own timeout.
    auto response = http.post(*settings.token_endpoint, headers, body, std::nullopt, cancel);
    if (!response.ok()) {
        // A connection failure is just "Request failed"; an answer (or a
        // request) this client refused says why.
        const HttpFailure& failure = response.failure();
        // A cancelled request returns the bare message without the "Failed fetching token" prefix,
        // which matches the error from a cancelled wait in get_token.
        if (failure.cancelled) return Error{failure.message};
        return fetch_error(failure.transport ? "Request failed" : "Request failed: " + failure.message);
    }
    return read_token_response(response.value(), secrets);
}

Result<std::string> TokenProvider::get_token(const CancelCheck& cancel) {
    std::unique_lock guard(lock_, std::defer_lock);
    // The lock is polled rather than waited on, so a caller queued behind another thread's
    // exchange can still cancel every kCancelPollInterval.
    while (!guard.try_lock_for(kCancelPollInterval)) {
        if (cancel && cancel()) return Error{std::string(kCancelledMessage)};
    }
    // A caller that waited out another thread's exchange finds that thread's fresh token here and
    // sends no request of its own.
    if (token_ && std::chrono::steady_clock::now() < expires_at_) return *token_;
    auto fetched = client_credentials_token(settings_, *http_, cancel);
    // On failure token_ and expires_at_ stay as they were; the stored token has already expired,
    // so the next call tries again.
    if (!fetched.ok()) return Error{fetched.error()};
    // The reuse period is counted from when the answer arrived, not from when the request was
    // sent.
    expires_at_ = std::chrono::steady_clock::now() + reuse_period(fetched.value().expires_in);
    token_ = std::move(fetched.value().access_token);
    return *token_;
}

}  // namespace quelt::remote
