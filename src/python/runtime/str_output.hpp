// JSON text written straight into a new Python str, so that a large text
// is never copied after it is written.
#pragma once

#include <cstddef>

#include "core/json_writer.hpp"
#include "python/runtime/ref.hpp"

namespace quelt::py {

// The str is made as an ASCII str and grown in place (large blocks are
// remapped, not copied).  Text that turns out to hold bytes from 0x80 up is
// decoded from UTF-8 into a str of its own at the end.  Nothing sees the str
// before finish().
class StrOutput final : public json::Output {
public:
    // `expected`: the size to start with.
    explicit StrOutput(std::size_t expected);
    ~StrOutput();

    // The text as a new str; `ascii` tells whether every byte written is
    // ASCII (json::Writer::ascii()).  The output is spent afterwards.
    PyObject* finish(bool ascii);

private:
    void grow(std::size_t n) override;
    PyObject* str_ = nullptr;
};

}  // namespace quelt::py
