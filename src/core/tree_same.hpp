// Whether two values are the same, that is, have the same JSON form.
//
// Both values are flattened into operations (tree_emit.hpp) and walked side
// by side, without recursion and without writing anything.  Expression and
// condition children that are one shared node are equal at once, and a pair
// of children met again is not compared again, so trees that share parts
// (copies of one builder, e = e + e) cost no more than their distinct nodes.
#pragma once

#include "core/tree_emit.hpp"

namespace quelt::tree {

// The side-by-side walk of two flattened values.
bool same_ops(const Ops& a, const Ops& b);

template <class A, class B>
bool same(const A& a, const B& b) {
    Ops left;
    Ops right;
    emit(a, left);
    emit(b, right);
    return same_ops(left, right);
}

}  // namespace quelt::tree
