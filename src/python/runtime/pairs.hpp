// Lists of 2-tuples given as arguments: each element must be a tuple
// (TypeError) of exactly two items (ValueError), each item converted by its
// own converter (whose TypeError propagates).  A str is never a list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "python/runtime/sequence.hpp"

namespace quelt::py {

template <class ConvertFirst, class ConvertSecond>
auto extract_pairs(PyObject* o, ConvertFirst&& first, ConvertSecond&& second) {
    using A = decltype(first(std::declval<PyObject*>()));
    using B = decltype(second(std::declval<PyObject*>()));
    std::vector<std::pair<A, B>> out;
    for_each_item(o, "tuples", [&](PyObject* item) {
        if (!PyTuple_Check(item)) raise(PyExc_TypeError, "expected a tuple, got " + type_name(item));
        Py_ssize_t n = PyTuple_GET_SIZE(item);
        if (n != 2) {
            raise(PyExc_ValueError, "expected a tuple of length 2, got a tuple of length " + std::to_string(n));
        }
        A a = first(PyTuple_GET_ITEM(item, 0));
        B b = second(PyTuple_GET_ITEM(item, 1));
        out.emplace_back(std::move(a), std::move(b));
    });
    return out;
}

}  // namespace quelt::py
