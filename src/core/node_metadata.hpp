// Metadata that a graph node may carry: where it came from and whether its
// column stays out of the final output.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/shape.hpp"

namespace quelt {

struct NodeMetadata {
    static constexpr Shape shape = Shape::Record;
    static constexpr auto field_names = std::to_array<std::string_view>({"exclude_from_output", "source"});
    std::optional<std::string> source;
    std::optional<bool> exclude_from_output;
    QUELT_FIELDS(exclude_from_output, source)

    friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

}  // namespace quelt
