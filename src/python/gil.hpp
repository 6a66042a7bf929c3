// Running C++ work with the interpreter lock released.
#pragma once

#include "python/errors.hpp"

#include <exception>
#include <optional>
#include <type_traits>

namespace quelt::py {

// Calls `work` with the thread detached from the interpreter; it must not
// touch Python objects.  Exceptions are rethrown once the lock is back.
template <class F>
auto without_gil(F&& work) -> std::invoke_result_t<F> {
    std::optional<std::invoke_result_t<F>> result;
    std::exception_ptr error;
    Py_BEGIN_ALLOW_THREADS try {
        result.emplace(work());
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: there is no lock to take back
    }
#endif
    catch (...) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace quelt::py
