// Iterating a Python sequence argument: a list or tuple directly (inside a
// critical section), any other sequence through PySequence_Fast.  A str is
// never taken as a sequence of characters.
#pragma once

#include "python/runtime/critical_section.hpp"
#include "python/runtime/errors.hpp"

#include <string>

namespace quelt::py {

template <class F>
void for_each_item(PyObject* sequence, const char* what, F&& f) {
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) {
        raise(PyExc_TypeError, std::string("expected a sequence of ") + what + ", got " + type_name(sequence));
    }
    Ref fast = check(Ref::steal(PySequence_Fast(sequence, "expected a sequence")));
    CriticalSection lock(fast.get());
    // A callback may shrink a list under us: re-read the size every round.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        f(item.get());
    }
}

}  // namespace quelt::py
