// The client configuration and its layered loading: one TOML file, then
// QUELT_API_* environment variables, then built-in defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quelt::remote {

// A local development server over plain HTTP.
std::string default_api_url();

struct QueltClientConfig {
    std::string api_url = default_api_url();
    std::uint64_t timeout_seconds = 120;
    std::optional<std::string> auth_token;
    std::optional<std::string> oauth_authorize_endpoint;
    std::optional<std::string> oauth_token_endpoint;
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_client_secret;
    std::optional<std::vector<std::string>> oauth_scopes;

    // File: `config_path` (a relative path is searched in the working
    // directory and its parents), else ./quelt.toml, else
    // ~/.quelt/config.toml; a missing file is not an error.  Environment:
    // QUELT_API_<FIELD> (prefix case-insensitive) overrides the file.  A value
    // of the wrong type, text holding a NUL byte, or a file that cannot be
    // read or parsed, fails with a message naming the key and its source.
    static Result<QueltClientConfig> load(const std::optional<std::string>& config_path);
};

}  // namespace quelt::remote
