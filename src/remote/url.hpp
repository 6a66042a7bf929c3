// Checking URL text with libcurl's URL parser.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace quelt::remote {

// Whether `text` is an absolute URL; fails with the parser's error text
// ("Bad scheme", "URL contains a NUL byte", "out of memory").
Status check_absolute_url(std::string_view text);

}  // namespace quelt::remote
