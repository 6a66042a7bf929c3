// Owning reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quelt::py {

// Whether this thread holds a thread state, and so may use the C API.  It
// holds none while a thread that the interpreter ends at exit unwinds its
// frames (see `guard`): the destructors on that way then leave the Python
// objects alone, and the ending process reclaims them.
inline bool thread_attached() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Gives back a reference (null is allowed), unless the thread is being ended.
// The interpreter ends threads only while it finalizes, so the thread state
// (a slower lookup) is only asked for then.
inline void release_reference(PyObject* o) noexcept {
    if (o && (!Py_IsFinalizing() || thread_attached())) Py_DECREF(o);
}

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }

    Ref(const Ref& other) noexcept : obj_(Py_XNewRef(other.obj_)) {}
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { release_reference(obj_); }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace quelt::py
