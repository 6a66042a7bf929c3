// What the Python source-column objects hold: the name given by the user
// (which becomes the graph node's name) and the library record.
#pragma once

#include <string>
#include <variant>

#include "core/source_nodes.hpp"
#include "python/wrapper.hpp"

namespace quelt::py {

struct SqlColumn {
    std::string name;
    SqlValueNode record;
};

struct HttpColumn {
    std::string name;
    HttpValueNode record;
};

using SourceColumn = std::variant<SqlColumn, HttpColumn>;

using SqlValueNodeClass = Wrapper<SqlColumn>;
using HttpValueNodeClass = Wrapper<HttpColumn>;
// SourceNode and its two variant subclasses share this layout.
using SourceNodeClass = Wrapper<SourceColumn>;

}  // namespace quelt::py
