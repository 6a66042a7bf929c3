/*
 * Converts Python objects to C++ values, raising TypeError that names the expected and actual
 * types. Strings are read through their UTF-8 buffer; integers go through __index__, so floats are
 * refused. Secret extraction replaces an encoding error with one whose text is masked.
 */
#include "python/runtime/extract.hpp"

#include "python/runtime/sequence.hpp"

namespace quelt::py {

void raise_wrong_type(PyObject* o, const char* expected) {
    raise(PyExc_TypeError, std::string("expected ") + expected + ", got " + type_name(o));
}

std::string_view extract_str(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_wrong_type(o, "str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (!text) throw ErrorAlreadySet{};
    // The view borrows o's buffer and is valid only while o lives.
    return std::string_view(text, static_cast<std::size_t>(size));
}

Secret Extract<Secret>::from(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_wrong_type(o, "str");
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(o, &size)) {
        return Secret{std::string(text, static_cast<std::size_t>(size))};
    }
    // Only an encoding failure is rewritten; any other error propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
    // The error holds the whole text: it is replaced, not chained.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    check_status(PyUnicodeEncodeError_GetStart(error.get(), &start));
    check_status(PyUnicodeEncodeError_GetEnd(error.get(), &end));
    Ref encoding = check(Ref::steal(PyUnicodeEncodeError_GetEncoding(error.get())));
    Ref reason = check(Ref::steal(PyUnicodeEncodeError_GetReason(error.get())));
    Ref unencodable = check(Ref::steal(PyUnicode_Substring(o, start, end)));
    // Every character outside [start, end) becomes '*': a text of 5 characters with start 2 and
    // end 3 is masked to "**" + the unencodable character + "**".
    const std::string before(static_cast<std::size_t>(start), '*');
    const std::string after(static_cast<std::size_t>(PyUnicode_GET_LENGTH(o) - end), '*');
    Ref masked = check(Ref::steal(PyUnicode_FromFormat("%s%U%s", before.c_str(), unencodable.get(), after.c_str())));
    // "OOnnO" builds UnicodeEncodeError(encoding, masked, start, end, reason), keeping the
    // original positions.
    Ref replacement = check(Ref::steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", encoding.get(),
                                                             masked.get(), start, end, reason.get())));
    PyErr_SetRaisedException(replacement.release());
    throw ErrorAlreadySet{};
}

namespace {
// A new reference to an exact int for `o`, or TypeError.
Ref index_of(PyObject* o) {
    // int and its subclasses are used directly; borrow adds the reference that Ref owns.
    if (PyLong_Check(o)) return Ref::borrow(o);
    // A float is refused even when a subclass defines __index__.
    if (PyFloat_Check(o) || !PyIndex_Check(o)) raise_wrong_type(o, "int");
    return check(Ref::steal(PyNumber_Index(o)));
}
}  // namespace

std::int64_t extract_i64(PyObject* o) {
    Ref i = index_of(o);
    long long v = PyLong_AsLongLong(i.get());
    // -1 is also a valid result, so only a pending error marks failure, such as OverflowError.
    if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

std::uint64_t extract_u64(PyObject* o) {
    Ref i = index_of(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

std::vector<std::string> extract_str_list(PyObject* o) {
    std::vector<std::string> out;
    // Each item must be a str; its text is copied, so the result outlives the list.
    for_each_item(o, "str", [&](PyObject* item) { out.emplace_back(extract_str(item)); });
    return out;
}

}  // namespace quelt::py
