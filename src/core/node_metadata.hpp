// Metadata that a graph node may carry: where it came from and whether its
// column stays out of the final output.
#pragma once

#include <optional>
#include <string>

namespace quelt {

struct NodeMetadata {
    std::optional<std::string> source;
    std::optional<bool> exclude_from_output;

    friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

}  // namespace quelt
