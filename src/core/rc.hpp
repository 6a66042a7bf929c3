// Intrusive reference counting for the immutable nodes of expression trees.
//
// Trees share subtrees instead of copying them, so building a bigger tree
// from a smaller one costs the same whatever their size.  Releasing the last
// reference never recurses: nodes freed while another node is being freed
// are queued and freed by the outermost release, so a chain a million levels
// deep is freed in constant stack space.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quelt {

class RcObject {
public:
    RcObject() = default;
    RcObject(const RcObject&) noexcept {}
    RcObject& operator=(const RcObject&) noexcept { return *this; }
    virtual ~RcObject() = default;

    void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
    }

private:
    static void destroy(const RcObject* object) noexcept;
    mutable std::atomic<std::size_t> refs_{0};
};

// A shared pointer to an immutable RcObject subclass; never null once made.
template <class T>
class Rc {
public:
    Rc() noexcept = default;
    explicit Rc(T* p) noexcept : p_(p) {
        if (p_) as_base()->retain();
    }
    template <class... Args>
    static Rc make(Args&&... args) {
        return Rc(new T(std::forward<Args>(args)...));
    }

    Rc(const Rc& other) noexcept : p_(other.p_) {
        if (p_) as_base()->retain();
    }
    Rc(Rc&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Rc& operator=(Rc other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Rc() {
        if (p_) as_base()->release();
    }

    const T& operator*() const noexcept { return *p_; }
    const T* operator->() const noexcept { return p_; }
    const T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }

private:
    const RcObject* as_base() const noexcept { return static_cast<const RcObject*>(p_); }
    T* p_ = nullptr;
};

}  // namespace quelt
