// Writing graph nodes as JSON one at a time, and a builder's graph without
// copying the builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.hpp"
#include "core/node.hpp"
#include "core/result.hpp"

namespace quelt {

class TableBuilder;

// {"name": ..., "spec": ..., "metadata": ...}.  Fails with the error of a
// generic node kind's own writer.  Throws LimitExceeded (before writing the
// spec) when a tree in it is too large to walk.
template <class Spec>
Status write_node(json::Writer& w, const NodeName& name, const Spec& spec, const std::optional<NodeMetadata>& metadata);

// Why a builder's graph was not written.
struct GraphError {
    enum class Kind : std::uint8_t {
        Build,   // the builder cannot be built (the error of TableBuilder::build)
        Writer,  // a generic node kind's own writer failed
    };
    Kind kind;
    std::string message;
};

// The graph that a copy of `builder` builds (an array of nodes).  Where
// building would only close the open table (no repeated names, no source
// nodes to merge), the builder's own nodes are written as they are.  Fails
// with GraphError::Kind::Build (before anything is written) when the builder
// cannot be built, with Kind::Writer when a generic node kind's writer fails.
Result<void, GraphError> write_built_graph(json::Writer& w, const TableBuilder& builder);

}  // namespace quelt
