/*
 * Converts free-form Python values into json::Value trees, and json::Value trees back into new
 * Python objects. ToJson walks the Python object recursively. It keeps the containers now being
 * converted in path_, so that its Enter guard can reject a container nested inside itself and cap
 * nesting at json::kMaxDepth. ToPython is a visitor over the value's storage. Its array and object
 * overloads call json_value_to_python for each element, so each level starts a fresh visit.
 */
#include "python/runtime/json_convert.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "python/runtime/critical_section.hpp"
#include "python/runtime/datetime_api.hpp"
#include "python/runtime/errors.hpp"
#include "python/runtime/extract.hpp"

namespace quelt::py {

namespace {

class ToJson {
public:
    json::Value convert(PyObject* o) {
        if (o == Py_None) return json::Null{};
        // datetime is tested before date because every datetime is also a date; in the other order
        // a datetime would lose its time part to strftime.
        if (is_datetime(o)) return call_for_text(o, "isoformat", nullptr);
        if (is_date(o)) return call_for_text(o, "strftime", "%Y-%m-%d");
        // Bool comes before int because Python's bool is a subclass of int; in the other order
        // True would convert to 1.
        if (PyBool_Check(o)) return o == Py_True;
        if (PyLong_Check(o)) {
            long long v = PyLong_AsLongLong(o);
            // An int outside the signed 64-bit range makes PyLong_AsLongLong set OverflowError,
            // which is passed on as the pending Python error.
            if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
            return static_cast<std::int64_t>(v);
        }
        if (PyFloat_Check(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            // NaN and the infinities have no JSON spelling, so float('nan') or float('inf') stop
            // the conversion here.
            if (!std::isfinite(d)) raise(PyExc_ValueError, "Invalid float value for JSON");
            return d;
        }
        if (PyUnicode_Check(o)) return std::string(extract_str(o));
        if (PyList_Check(o)) return convert_list(o);
        if (PyDict_Check(o)) return convert_dict(o);
        raise(PyExc_TypeError, "Cannot convert Python type '" + type_name(o) + "' to JSON");
    }

private:
    // Marks `container` as being converted for the lifetime of the guard.
    class Enter {
    public:
        // The check compares identity only against the containers still open. A list placed twice
        // side by side converts twice, while a list inside itself raises. The container is pushed
        // only after both checks pass, so a raise leaves path_ unchanged.
        Enter(ToJson& self, PyObject* container) : self_(self) {
            auto& path = self.path_;
            if (std::find(path.begin(), path.end(), container) != path.end()) {
                raise(PyExc_ValueError, "Circular reference detected");
            }
            // With kMaxDepth containers already open, the next one fails, so at most kMaxDepth
            // levels of lists and dicts nest.
            if (path.size() >= json::kMaxDepth) {
                raise(PyExc_RecursionError, "maximum nesting depth exceeded while converting to JSON");
            }
            path.push_back(container);
        }
        ~Enter() { self_.path_.pop_back(); }

    private:
        ToJson& self_;
    };

    json::Value call_for_text(PyObject* o, const char* method, const char* arg) {
        // A failed call raises through check; the returned object must then be a str for
        // extract_str.
        Ref result =
            check(Ref::steal(arg ? PyObject_CallMethod(o, method, "s", arg) : PyObject_CallMethod(o, method, nullptr)));
        return std::string(extract_str(result.get()));
    }

    json::Value convert_list(PyObject* list) {
        Enter enter(*this, list);
        CriticalSection lock(list);
        json::Array out;
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
        // The size is read again each round: a callback (isoformat) may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            // The item gets a reference of its own, so it stays alive even if Python code run
            // while converting it removes it from the list.
            Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
            out.push_back(convert(item.get()));
        }
        return out;
    }

    json::Value convert_dict(PyObject* dict) {
        Enter enter(*this, dict);
        CriticalSection lock(dict);
        std::vector<json::Object::Member> members;
        members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            // Key and value are held for the same reason as list items: converting the value may
            // run Python code that changes the dict.
            Ref key_ref = Ref::borrow(key);
            Ref value_ref = Ref::borrow(value);
            std::string name(extract_str(key_ref.get()));
            members.emplace_back(std::move(name), convert(value_ref.get()));
        }
        return json::Object::from_unsorted(std::move(members));
    }

    std::vector<PyObject*> path_;
};

struct ToPython {
    PyObject* operator()(json::Null) const { return Py_NewRef(Py_None); }
    PyObject* operator()(bool b) const { return Py_NewRef(b ? Py_True : Py_False); }
    PyObject* operator()(std::uint64_t u) const {
        // Above INT64_MAX the value becomes a float, so 18446744073709551615 comes back as
        // 1.8446744073709552e19, not as an int.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return check(PyFloat_FromDouble(static_cast<double>(u)));
        return check(PyLong_FromLongLong(static_cast<long long>(u)));
    }
    PyObject* operator()(std::int64_t i) const { return check(PyLong_FromLongLong(i)); }
    PyObject* operator()(double d) const { return check(PyFloat_FromDouble(d)); }
    PyObject* operator()(const std::string& s) const {
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    PyObject* operator()(const json::Array& a) const {
        // PyList_New leaves every slot empty; PyList_SET_ITEM fills each one and takes over the
        // new reference that json_value_to_python returns.
        Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size()))));
        Py_ssize_t i = 0;
        for (const auto& item : a) PyList_SET_ITEM(list.get(), i++, json_value_to_python(item));
        return list.release();
    }
    PyObject* operator()(const json::Object& o) const {
        Ref dict = check(Ref::steal(PyDict_New()));
        for (const auto& [key, value] : o) {
            // Keys go through the string overload, so each key becomes a str.
            Ref k = Ref::steal((*this)(key));
            Ref v = Ref::steal(json_value_to_python(value));
            check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
        }
        return dict.release();
    }
};

}  // namespace

// A fresh ToJson per call starts with an empty path_.
json::Value python_to_json_value(PyObject* obj) { return ToJson{}.convert(obj); }

PyObject* json_value_to_python(const json::Value& value) { return std::visit(ToPython{}, value.storage()); }

}  // namespace quelt::py
