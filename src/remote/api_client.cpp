/*
 * Builds and sends the single calculation request. request_body turns a graph into a compact JSON
 * body, and send posts such a body to the API URL plus "/calculate/single", with an Accept header
 * chosen by the response format. authorization picks the Authorization value: a per-call token
 * first, then the configured token, then an OAuth bearer token from the TokenProvider. create
 * wires the HTTP client, the optional TokenProvider and a SecretMask, and send masks those
 * secrets, plus any token it sends, in the error bodies it quotes.
 */
#include "remote/api_client.hpp"

#include "core/text.hpp"

namespace quelt::remote {

namespace {

// The Accept value for each format; the return after the switch covers values outside the enum.
const char* accepted_type(ResponseFormat format) {
    switch (format) {
        case ResponseFormat::Json: return "application/json";
        case ResponseFormat::Csv: return "text/csv";
        case ResponseFormat::Table: return "text/plain";
        case ResponseFormat::Parquet: return "application/parquet";
    }
    return "application/json";
}

}  // namespace

std::string ApiResponse::charset() const {
    // Example: `text/html; Charset="ISO-8859-1"` is lowered and cut after "charset=", then at ';'.
    // Quotes and spaces are erased, giving iso-8859-1.
    std::string lowered = ascii_lower(content_type);
    auto at = lowered.find("charset=");
    if (at == std::string::npos) return "utf-8";
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::erase(value, '"');
    std::erase(value, ' ');
    // A bare "charset=" with nothing after it also falls back to utf-8.
    return value.empty() ? "utf-8" : value;
}

Result<std::shared_ptr<QueltApiClient>> QueltApiClient::create(const QueltClientConfig& config) {
    auto http = HttpClient::create(config.timeout_seconds);
    if (!http.ok()) return Error{"Failed to create HTTP client: " + http.error()};
    std::unique_ptr<TokenProvider> tokens;
    // OAuth is set up only when no static token is configured and both the client id and the
    // authorize endpoint are given.
    if (!config.auth_token && config.oauth_client_id && config.oauth_authorize_endpoint) {
        tokens = std::make_unique<TokenProvider>(
            OAuthSettings{*config.oauth_client_id, config.oauth_client_secret, *config.oauth_authorize_endpoint,
                          config.oauth_token_endpoint, config.oauth_scopes},
            http.value());
    }
    SecretMask secrets;
    if (config.auth_token) secrets.add(*config.auth_token);
    if (config.oauth_client_secret) {
        // The client secret is masked together with the client id, which may be empty.
        mask_client_secret(secrets, config.oauth_client_id.value_or(""), *config.oauth_client_secret);
    }
    // The constructor is private, so the object is made with new here rather than through
    // make_shared.
    return std::shared_ptr<QueltApiClient>(
        new QueltApiClient(config, http.value(), std::move(tokens), std::move(secrets)));
}

Result<json::Buffer> QueltApiClient::request_body(const std::vector<Node>& nodes, std::string_view target,
                                                  const json::Object& params,
                                                  const std::optional<std::string>& output) {
    // Requests are usually made again at a similar size: starting from the
    // last size spares growing the body.
    thread_local std::size_t last_size = 0;
    // The buffer starts one eighth above the last size this thread wrote: 8000 bytes gives 9000.
    json::Buffer body(last_size + last_size / 8);
    json::Writer w(body);
    w.begin_object();
    w.key("graph_nodes");
    // A write_graph failure returns early, so last_size keeps its old value.
    if (Status written = write_graph(w, nodes); !written) return written.failure();
    w.key("target_node_name");
    w.string(target);
    w.key("params");
    w.value(json::Value(params));
    if (output) {
        w.key("output");
        w.string(*output);
    }
    w.end_object();
    // Recorded only after a complete body.
    last_size = body.size();
    return body;
}

Result<std::optional<std::string>> QueltApiClient::authorization(const RequestOverrides& overrides, SecretMask& secrets,
                                                                 const CancelCheck& cancel) const {
    // A per-call token wins over everything else, is checked as a header value, and joins this
    // call's mask, because secrets_ does not hold it.
    if (overrides.auth_token) {
        if (Status header = check_header_value(*overrides.auth_token); !header) {
            return Error{"Invalid auth token override: " + header.error()};
        }
        secrets.add(*overrides.auth_token);
        return std::optional<std::string>(*overrides.auth_token);
    }
    if (config_.auth_token) {
        if (Status header = check_header_value(*config_.auth_token); !header) {
            return Error{"Invalid auth token: " + header.error()};
        }
        // The configured token is already in secrets_ and is sent as written, with no prefix
        // added.
        return std::optional<std::string>(*config_.auth_token);
    }
    if (tokens_) {
        auto token = tokens_->get_token(cancel);
        if (!token.ok()) return Error{"OAuth token acquisition failed: " + token.error()};
        // The raw token is masked before "Bearer " is prefixed, so it stays hidden wherever it is
        // quoted.
        secrets.add(token.value());
        std::string value = "Bearer " + token.value();
        if (Status header = check_header_value(value); !header)
            return Error{"Invalid OAuth token value: " + header.error()};
        return std::optional<std::string>(std::move(value));
    }
    // An empty optional means no Authorization header is sent.
    return std::optional<std::string>();
}

Result<ApiResponse> QueltApiClient::send(std::string_view body, ResponseFormat format,
                                         const RequestOverrides& overrides, const CancelCheck& cancel) const {
    std::string url = overrides.api_url.value_or(config_.api_url) + "/calculate/single";
    std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}, {"Accept", accepted_type(format)}};
    // The mask is copied, so the tokens added for this call never accumulate in secrets_, and send
    // can stay const.
    SecretMask secrets = secrets_;  // and what this call sends
    auto authorization_value = authorization(overrides, secrets, cancel);
    if (!authorization_value.ok()) return Error{authorization_value.error()};
    if (authorization_value.value()) headers.push_back({"Authorization", *authorization_value.value()});

    auto response = http_->post(url, headers, body, overrides.timeout_seconds, cancel);
    if (!response.ok()) {
        // A cancelled request keeps its message unprefixed.
        if (response.failure().cancelled) return Error{response.error()};
        return Error{"Request failed: " + response.error()};
    }
    HttpResponse& r = response.value();
    // Any status outside 200 to 299 fails, quoting the body with secrets masked.
    if (r.status < 200 || r.status > 299) {
        return Error{"API request failed with status " + std::to_string(r.status) + " " +
                     std::string(reason_phrase(r.status)) + ": " + secrets.apply(r.body)};
    }
    return ApiResponse{std::move(r.body), std::move(r.content_type)};
}

}  // namespace quelt::remote
