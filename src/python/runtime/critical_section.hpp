// Scoped per-object critical section: on the free-threaded build it keeps
// other threads from changing a dict or list while we iterate it; on the
// default build the interpreter lock already does, and this is empty.
#pragma once

#include "python/runtime/ref.hpp"

namespace quelt::py {

class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* o) noexcept { PyCriticalSection_Begin(&section_, o); }
    ~CriticalSection() {
        if (thread_attached()) PyCriticalSection_End(&section_);
    }
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

}  // namespace quelt::py
