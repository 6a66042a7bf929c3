// The calculation request: one graph posted to <api_url>/calculate/single,
// authorized by a static token or an OAuth bearer token, answered as JSON,
// text or bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "core/node.hpp"
#include "core/result.hpp"
#include "remote/config.hpp"
#include "remote/http_client.hpp"
#include "remote/oauth.hpp"
#include "remote/secret_mask.hpp"

namespace quelt::remote {

enum class ResponseFormat { Json, Csv, Table, Parquet };

// Per-call settings that win over the configuration for one request.
struct RequestOverrides {
    std::optional<std::string> api_url;
    std::optional<std::string> auth_token;
    std::optional<std::uint64_t> timeout_seconds;
};

// A successful answer: the raw body (decoded by the caller per format) and
// its Content-Type.
struct ApiResponse {
    std::string body;
    std::string content_type;

    // The charset parameter of the Content-Type, lower-cased without quotes
    // or blanks, or "utf-8" when there is none.
    std::string charset() const;
};

class QueltApiClient {
public:
    // Fails with "Failed to create HTTP client: ..." (HttpClient::create).
    static Result<std::shared_ptr<QueltApiClient>> create(const QueltClientConfig& config);

    // The compact request body: graph_nodes, target_node_name, params and,
    // when given, output.  Fails with the error of a generic node kind's own
    // writer (write_graph).
    static Result<json::Buffer> request_body(const std::vector<Node>& nodes, std::string_view target,
                                             const json::Object& params, const std::optional<std::string>& output);

    // Sends a prepared body.  Every failure is one message ("Request failed:
    // ...", "API request failed with status 404 Not Found: ...", ...); the
    // configured token and client secret and the token sent are masked in the
    // error body it quotes.
    // `cancel` is asked while the token and the answer are awaited (see
    // CancelCheck); a cancelled request fails with kCancelledMessage.
    Result<ApiResponse> send(std::string_view body, ResponseFormat format, const RequestOverrides& overrides,
                             const CancelCheck& cancel = {}) const;

    const QueltClientConfig& config() const noexcept { return config_; }

private:
    QueltApiClient(QueltClientConfig config, std::shared_ptr<HttpClient> http, std::unique_ptr<TokenProvider> tokens,
                   SecretMask secrets)
        : config_(std::move(config)),
          http_(std::move(http)),
          tokens_(std::move(tokens)),
          secrets_(std::move(secrets)) {}

    // The Authorization value to send, if any; the token in it joins `secrets`.
    // Fails with "Invalid auth token override: ...", "Invalid auth token:
    // ...", "OAuth token acquisition failed: ..." or "Invalid OAuth token
    // value: ...".
    Result<std::optional<std::string>> authorization(const RequestOverrides& overrides, SecretMask& secrets,
                                                     const CancelCheck& cancel) const;

    QueltClientConfig config_;
    std::shared_ptr<HttpClient> http_;
    std::unique_ptr<TokenProvider> tokens_;
    SecretMask secrets_;  // the configured token and client secret
};

}  // namespace quelt::remote
