// Checking URL text with libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::remote {

// nullopt when `text` is an absolute URL, else the parser's error text.
std::optional<std::string> absolute_url_error(std::string_view text);

}  // namespace quelt::remote
