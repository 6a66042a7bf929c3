// Sort keys from Python: SortBy objects, expressions, column
// names, dicts and objects with column/expression attributes; and the
// SortOrder enumeration.
#pragma once

#include <vector>

#include "core/node.hpp"
#include "python/runtime/wrapper.hpp"

namespace quelt::py {

enum class SortOrder : int { ASC = 0, DESC = 1 };

using SortByClass = Wrapper<SortBy>;
using SortOrderClass = Wrapper<SortOrder>;

// One sort key, or a list or tuple of them.
std::vector<SortBy> extract_sort_by(PyObject* o);

// Creates SortBy and SortOrder (neither is a module attribute).
void init_sort_classes();

}  // namespace quelt::py
