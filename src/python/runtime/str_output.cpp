/*
 * Gives json::Output a buffer that is the storage of a compact ASCII Python str. grow() enlarges
 * that str in place, and finish() either shrinks it to the written length and hands it over, or
 * decodes the bytes as UTF-8 into a separate str.
 */
#include "python/runtime/str_output.hpp"

#include <algorithm>
#include <limits>

#include "core/huge_pages.hpp"
#include "python/runtime/errors.hpp"

namespace quelt::py {

StrOutput::StrOutput(std::size_t expected) { grow(std::max<std::size_t>(expected, 64)); }

StrOutput::~StrOutput() { release_reference(str_); }

void StrOutput::grow(std::size_t n) {
    const std::size_t size = this->size();
    const std::size_t capacity = static_cast<std::size_t>(end_ - begin_);
    // Growth is at least half the current capacity, so appends stay amortized: with capacity 64,
    // size 60 and n 10, wanted is max(70, 96) = 96.
    const std::size_t wanted = std::max(size + n, capacity + capacity / 2);
    if (wanted > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) throw std::bad_alloc();
    const auto length = static_cast<Py_ssize_t>(wanted);
    if (!str_) {
        str_ = check(PyUnicode_New(length, 127));
    } else {
        // A str of its own that no one else has seen yet may be resized;
        // on failure it is left as it was.
        check_status(PyUnicode_Resize(&str_, length));
    }
    // Resizing may move the str, so all three pointers are recomputed from its new data.
    begin_ = static_cast<char*>(PyUnicode_DATA(str_));
    prefer_huge_pages(begin_, wanted);
    cur_ = begin_ + size;
    end_ = begin_ + wanted;
}

PyObject* StrOutput::finish(bool ascii) {
    const auto length = static_cast<Py_ssize_t>(size());
    // The bytes are decoded into a new str, and str_ stays owned by this object until its
    // destructor releases it.
    if (!ascii) return check(PyUnicode_DecodeUTF8(begin_, length, "strict"));
    check_status(PyUnicode_Resize(&str_, length));
    begin_ = cur_ = end_ = nullptr;
    return std::exchange(str_, nullptr);
}

}  // namespace quelt::py
