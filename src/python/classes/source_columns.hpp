// The Python source-column classes: each holds a library SourceColumn.
#pragma once

#include "core/source_columns.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

using SqlValueNodeClass = Wrapper<SqlColumn>;
using HttpValueNodeClass = Wrapper<HttpColumn>;
// SourceNode and its two variant subclasses share this layout.
using SourceNodeClass = Wrapper<SourceColumn>;

}  // namespace quelt::py
