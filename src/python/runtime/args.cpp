/*
 * Binds the arguments of one Python call to a Signature's parameter slots and reports binding
 * errors as TypeError in Python's own wording. Both constructors fill the positional slots first,
 * then keyword slots by name, then check that every required slot is filled. Each step throws
 * ErrorAlreadySet through raise at the first error, so an ArgumentSlots exists only when binding
 * succeeded. prefix_type_error later rewrites a TypeError from a conversion so that its message
 * names the argument.
 */
#include "python/runtime/args.hpp"

#include <string>

namespace quelt::py {

void prefix_type_error(std::string_view name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // Taking the exception out of the indicator lets str() run with no error pending.
    Ref original = Ref::steal(PyErr_GetRaisedException());
    // str() may run the code of a TypeError subclass.
    Ref text = Ref::steal(PyObject_Str(original.get()));
    // When str() fails, its own error is raised with the original TypeError as context; SetContext
    // steals the reference, hence release().
    if (!text) {
        Ref failure = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(failure.get(), original.release());
        PyErr_SetRaisedException(failure.release());
        return;
    }
    Ref message =
        Ref::steal(PyUnicode_FromFormat("argument '%.*s': %U", static_cast<int>(name.size()), name.data(), text.get()));
    // If the message cannot be built, that error stays pending and the original TypeError is
    // dropped.
    if (!message) return;
    PyErr_SetObject(PyExc_TypeError, message.get());
    PyObject* prefixed = PyErr_GetRaisedException();
    // The new TypeError keeps the original's __cause__, so a `raise ... from` chain survives;
    // GetCause returns a new reference that SetCause steals.
    PyException_SetCause(prefixed, PyException_GetCause(original.get()));
    PyErr_SetRaisedException(prefixed);
}

namespace {
// plural(1, "positional argument") gives "1 positional argument"; plural(3, ...) gives "3
// positional arguments".
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }
}  // namespace

ArgumentSlots::ArgumentSlots(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig) {
    bind_positional(args, nargs);
    if (kwnames) {
        // In fastcall form the keyword values follow the nargs positional values in the same
        // array, in kwnames order.
        Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n; ++k) {
            bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
        }
    }
    check_required();
}

ArgumentSlots::ArgumentSlots(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig) {
    bind_positional(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    if (kwargs) {
        // The dict is a fresh copy made for this call; no one else sees it.
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(key, value);
    }
    check_required();
}

void ArgumentSlots::bind_positional(PyObject* const* args, Py_ssize_t nargs) {
    auto positional = static_cast<std::size_t>(nargs);
    // With 2 parameters of which 1 is required and 3 given, this reads "f() takes at most 2
    // positional arguments but 3 were given".
    if (positional > sig_.count) {
        raise(PyExc_TypeError, std::string(sig_.function) + "() takes " +
                                   (sig_.required == sig_.count ? "" : "at most ") +
                                   plural(sig_.count, "positional argument") + " but " + std::to_string(positional) +
                                   (positional == 1 ? " was" : " were") + " given");
    }
    // Slots past the positional ones stay null, which means "not given"; slots borrow the objects
    // and take no reference.
    for (std::size_t i = 0; i < positional; ++i) slots_[i] = args[i];
}

void ArgumentSlots::bind_keyword(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) raise(PyExc_TypeError, std::string(sig_.function) + "() keywords must be strings");
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object; key is only used during this call.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) throw ErrorAlreadySet{};
    std::string_view key(text, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < sig_.count; ++i) {
        if (key == sig_.name(i)) {
            // A filled slot means the parameter was already bound, positionally or by an earlier
            // keyword.
            if (slots_[i]) {
                raise(PyExc_TypeError,
                      std::string(sig_.function) + "() got multiple values for argument '" + std::string(key) + "'");
            }
            slots_[i] = value;
            return;
        }
    }
    raise(PyExc_TypeError,
          std::string(sig_.function) + "() got an unexpected keyword argument '" + std::string(key) + "'");
}

void ArgumentSlots::check_required() const {
    std::string missing;
    std::size_t count = 0;
    // Only the leading required parameters are checked; a defaulted one may stay null.
    for (std::size_t i = 0; i < sig_.required; ++i) {
        if (slots_[i]) continue;
        // count++ is zero only for the first name, so separators fall between names: "f() missing
        // 2 required arguments: 'a', 'b'".
        if (count++) missing += ", ";
        missing += "'" + std::string(sig_.name(i)) + "'";
    }
    if (count == 0) return;
    raise(PyExc_TypeError,
          std::string(sig_.function) + "() missing " + plural(count, "required argument") + ": " + missing);
}

}  // namespace quelt::py
