// Running C++ work with the interpreter lock released.
#pragma once

#include "python/runtime/errors.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

// Lets the signal handlers run while the calling thread waits with the lock
// released.  The interpreter runs Python signal handlers only between
// bytecodes of the main thread, so a thread that waits in C++ would hold a
// Ctrl-C until its wait ends.  `check()`, called by the waiting code on its
// own thread now and then (see remote::CancelCheck), takes the lock back
// briefly and runs the pending handlers (only on the main thread do they
// run); an exception from one (KeyboardInterrupt) is kept, and the check
// answers true so that the wait is abandoned.  A handler that returns lets
// the wait go on.  Once the lock is back for good, `raise_pending()` raises
// the kept exception.
class SignalWatch {
public:
    // Made, and destroyed, with the lock held.
    SignalWatch() : thread_(PyThreadState_Get()) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() { Py_XDECREF(raised_); }

    // Called with the lock released, on the thread that made the watch.
    bool check() {
        if (raised_) return true;
        PyEval_RestoreThread(thread_);
        if (PyErr_CheckSignals() < 0) raised_ = PyErr_GetRaisedException();
        PyEval_SaveThread();
        return raised_ != nullptr;
    }

    void raise_pending() {
        if (!raised_) return;
        PyErr_SetRaisedException(std::exchange(raised_, nullptr));
        throw ErrorAlreadySet{};
    }

private:
    PyThreadState* thread_;
    PyObject* raised_ = nullptr;
};

}  // namespace quelt::py
