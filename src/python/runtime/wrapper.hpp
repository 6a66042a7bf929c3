// The typed wrapper behind every class of the module.
//
// Wrapper<T, Tag> describes a Python heap type whose instances hold one
// library value T, guarded by a BorrowFlag.  Shared and Exclusive are the
// RAII borrows through which methods read or change the value.  Tag tells
// apart classes that hold the same C++ type.
#pragma once

#include "python/runtime/borrow.hpp"
#include "python/runtime/errors.hpp"

#include <concepts>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quelt::py {

// Creates a heap type from a spec; `slots` need not end with {0, nullptr}.
PyTypeObject* make_type(const char* name, int basicsize, unsigned flags, const char* doc,
                        std::vector<PyType_Slot> slots, PyObject* base = nullptr);

// Sets a class attribute on a type created by make_type (immutable types
// included; only used while the module is being set up).
void set_type_attribute(PyTypeObject* type, const char* name, PyObject* value);

// `__name__` of a class (its tp_name after the module prefix).
std::string class_name(PyTypeObject* type);

[[noreturn]] void raise_borrowed_mutably();
[[noreturn]] void raise_borrowed();

// A value that holds references to Python objects.  Its class becomes a
// garbage-collected type: the collector sees the references (traverse) and
// can drop them to break a cycle (clear_references), and deallocation goes
// through the interpreter's trashcan, so that freeing a long chain of such
// objects (each holding the next) never recurses without bound.
template <class T>
concept HoldsPythonObjects = requires(const T& value, T& changed, visitproc visit, void* arg) {
    { value.traverse(visit, arg) } -> std::same_as<int>;
    changed.clear_references();
};

template <class T, class Tag = T>
struct Wrapper {
    using Value = T;

    struct Object {
        PyObject_HEAD BorrowFlag flag;
        T value;
    };

    static inline PyTypeObject* type = nullptr;

    static bool is_instance(PyObject* o) { return type && PyObject_TypeCheck(o, type); }
    static Object* object(PyObject* o) { return reinterpret_cast<Object*>(o); }

    // A new instance of `tp` (this type or a subtype sharing the layout).
    static PyObject* create(T value, PyTypeObject* tp = type) {
        PyObject* self = check(tp->tp_alloc(tp, 0));
        Object* obj = object(self);
        new (&obj->flag) BorrowFlag();
        new (&obj->value) T(std::move(value));
        return self;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        object(self)->value.~T();
        object(self)->flag.~BorrowFlag();
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    static void gc_dealloc(PyObject* self) {
        PyObject_GC_UnTrack(self);
        Py_TRASHCAN_BEGIN(self, gc_dealloc) dealloc(self);
        Py_TRASHCAN_END
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return object(self)->value.traverse(visit, arg);
    }

    static int clear(PyObject* self) {
        object(self)->value.clear_references();
        return 0;
    }

    class Shared {
    public:
        explicit Shared(PyObject* o) : obj_(object(o)) {
            if (!obj_->flag.try_acquire_shared()) raise_borrowed_mutably();
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() { obj_->flag.release_shared(); }
        const T& operator*() const noexcept { return obj_->value; }
        const T* operator->() const noexcept { return &obj_->value; }

    private:
        Object* obj_;
    };

    class Exclusive {
    public:
        explicit Exclusive(PyObject* o) : obj_(object(o)) {
            if (!obj_->flag.try_acquire_exclusive()) raise_borrowed();
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive() { obj_->flag.release_exclusive(); }
        T& operator*() const noexcept { return obj_->value; }
        T* operator->() const noexcept { return &obj_->value; }

    private:
        Object* obj_;
    };

    // Checks the type of an argument (TypeError naming the class otherwise).
    static PyObject* expect(PyObject* o) {
        if (!is_instance(o)) {
            raise(PyExc_TypeError, "expected " + class_name(type) + ", got " + type_name(o));
        }
        return o;
    }

    static PyTypeObject* make(const char* name, const char* doc, std::vector<PyType_Slot> slots, unsigned flags = 0,
                              PyObject* base = nullptr) {
        if constexpr (HoldsPythonObjects<T>) {
            flags |= Py_TPFLAGS_HAVE_GC;
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc)});
            slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
        } else {
            slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
        }
        type = make_type(name, static_cast<int>(sizeof(Object)), flags, doc, std::move(slots), base);
        return type;
    }
};

}  // namespace quelt::py
