#include "python/json_decode.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/json_escape.hpp"
#include "core/json_parser.hpp"
#include "core/json_value.hpp"
#include "python/errors.hpp"

namespace quelt::py {

namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void parse_failure(simdjson::error_code error) {
    raise(PyExc_RuntimeError,
          std::string("API request failed: Failed to parse JSON response: ") + simdjson::error_message(error));
}

void check_json(simdjson::error_code error) {
    if (error) parse_failure(error);
}

bool is_ascii(std::string_view s) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        high |= w;
    }
    for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// A str of valid UTF-8 (the parser checked the whole text); ASCII is copied
// without decoding.
PyObject* new_text(std::string_view s, bool ascii) {
    auto size = static_cast<Py_ssize_t>(s.size());
    if (!ascii) return check(PyUnicode_DecodeUTF8(s.data(), size, "strict"));
    PyObject* u = check(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_DATA(u), s.data(), s.size());
    return u;
}

// Short texts seen recently, each with its str: answers repeat keys millions
// of times and many values (categories, dates, flags as text) too, so those
// are made once and shared.  Direct-mapped by a cheap hash; a miss makes a
// new str and takes the slot.
class TextCache {
public:
    static constexpr std::size_t kMaxLength = 32;

    ~TextCache() {
        for (auto& slot : slots_) Py_XDECREF(slot.object);
    }

    PyObject* get(std::string_view s, bool ascii) {
        if (s.size() > kMaxLength) return new_text(s, ascii);
        Slot& slot = slots_[slot_of(s)];
        if (slot.object && slot.length == s.size() && std::memcmp(slot.bytes, s.data(), s.size()) == 0) {
            return Py_NewRef(slot.object);
        }
        PyObject* fresh = new_text(s, ascii);
        Py_XSETREF(slot.object, Py_NewRef(fresh));
        slot.length = s.size();
        std::memcpy(slot.bytes, s.data(), s.size());
        return fresh;
    }

private:
    // The length and the first and last eight bytes: enough to spread the
    // texts that repeat in one answer over the slots.
    std::size_t slot_of(std::string_view s) const {
        std::uint64_t head = 0, tail = 0;
        std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
        if (s.size() > 8) std::memcpy(&tail, s.data() + s.size() - 8, 8);
        std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ s.size();
        return static_cast<std::size_t>(h ^ (h >> 29)) & (kSlots - 1);
    }

    static constexpr std::size_t kSlots = 4096;
    struct Slot {
        PyObject* object = nullptr;
        std::size_t length = 0;
        char bytes[kMaxLength];
    };
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// Builds Python objects while the parser walks the text once (simdjson's
// On Demand front end: no document tree in between).  Values are converted
// in the order they appear and parked on shared stacks until their list or
// dict is complete, so no container allocates buffers of its own.
class ToPython {
public:
    // The text (with its padding) ends at `end`.
    explicit ToPython(const char* end) : end_(end) {}

    ~ToPython() {
        for (PyObject* o : items_) Py_XDECREF(o);
        for (auto& m : members_) Py_XDECREF(m.value);
    }

    PyObject* document(od::document& doc) {
        od::json_type type;
        check_json(doc.type().get(type));
        PyObject* out;
        if (type == od::json_type::array || type == od::json_type::object) {
            od::value root;
            check_json(doc.get_value().get(root));
            out = value(root, 0);
        } else {
            out = scalar(doc, type);
        }
        Ref result = Ref::steal(out);
        if (!doc.at_end()) parse_failure(simdjson::TRAILING_CONTENT);
        return result.release();
    }

private:
    // simdjson counts only non-empty containers against its depth limit;
    // this count takes every container, so an empty container one level
    // too deep fails as well.
    static void enter(std::size_t depth) {
        if (depth >= json::kMaxDepth) parse_failure(simdjson::DEPTH_ERROR);
    }

    PyObject* value(od::value& v, std::size_t depth) {
        od::json_type type;
        check_json(v.type().get(type));
        switch (type) {
            case od::json_type::array: {
                od::array a;
                check_json(v.get_array().get(a));
                return array(a, depth);
            }
            case od::json_type::object: {
                od::object o;
                check_json(v.get_object().get(o));
                return object(o, depth);
            }
            case od::json_type::string: return string(v);
            default: return scalar(v, type);
        }
    }

    // Numbers, booleans and null (and strings of a scalar document).
    template <class V>
    PyObject* scalar(V& v, od::json_type type) {
        switch (type) {
            case od::json_type::number: return number(v);
            case od::json_type::boolean: {
                bool b;
                check_json(v.get_bool().get(b));
                return Py_NewRef(b ? Py_True : Py_False);
            }
            case od::json_type::null: {
                bool is_null;
                check_json(v.is_null().get(is_null));
                if (!is_null) parse_failure(simdjson::N_ATOM_ERROR);
                return Py_NewRef(Py_None);
            }
            case od::json_type::string: {
                std::string_view s;
                check_json(v.get_string().get(s));
                return new_text(s, is_ascii(s));
            }
            default: parse_failure(simdjson::TAPE_ERROR);
        }
    }

    // Integers in the signed 64-bit range become ints, every other number a
    // float (integers beyond 64 bits are rounded to the nearest double).
    template <class V>
    PyObject* number(V& v) {
        od::number_type type;
        check_json(v.get_number_type().get(type));
        if (type == od::number_type::signed_integer) {
            std::int64_t i;
            if (v.get_int64().get(i) == simdjson::SUCCESS) return check(PyLong_FromLongLong(i));
        } else if (type == od::number_type::unsigned_integer) {
            std::uint64_t u;
            if (v.get_uint64().get(u) == simdjson::SUCCESS) {
                return check(u > static_cast<std::uint64_t>(INT64_MAX) ? PyFloat_FromDouble(static_cast<double>(u))
                                                                         : PyLong_FromUnsignedLongLong(u));
            }
        }
        double d;
        check_json(v.get_double().get(d));
        return check(PyFloat_FromDouble(d));
    }

    // A string without escapes is made straight from the text; one with
    // escapes is unescaped by the parser first.
    PyObject* string(od::value& v) {
        std::string_view token = v.raw_json_token();  // the quoted text and the blanks after it
        std::string_view inner = token.substr(1);
        bool unused = true;
        std::size_t run = json::plain_run(inner, 0, unused);
        if (run < inner.size() && inner[run] == '"') {
            std::string_view s = inner.substr(0, run);
            return texts_.get(s, is_ascii(s));
        }
        std::string_view s;
        check_json(v.get_string().get(s));
        return texts_.get(s, is_ascii(s));
    }

    PyObject* array(od::array& a, std::size_t depth) {
        enter(depth);
        const std::size_t base = items_.size();
        for (auto item : a) {
            od::value v;
            check_json(item.get(v));
            PyObject* converted = value(v, depth + 1);
            items_.push_back(converted);
        }
        const std::size_t n = items_.size() - base;
        PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[base + i]);
        items_.resize(base);
        return list;
    }

    // Objects at one depth usually repeat the keys of the previous object
    // there (rows, and the objects nested in rows).  The keys of the last
    // object at each depth are kept with their ascending order, their str
    // objects and, once the shape repeats, a dict holding them (mapped to
    // None) that the next object of the shape starts as a copy of.
    struct Shape {
        Shape() = default;
        Shape(Shape&& other) noexcept
            : keys(std::move(other.keys)),
              raw_comparable(std::move(other.raw_comparable)),
              order(std::move(other.order)),
              key_objects(std::move(other.key_objects)),
              template_dict(std::exchange(other.template_dict, nullptr)),
              uses(other.uses) {
            other.key_objects.clear();
        }
        ~Shape() { forget(); }
        void forget() {
            Py_CLEAR(template_dict);
            for (PyObject* key : key_objects) Py_DECREF(key);
            key_objects.clear();
            uses = 0;
        }
        std::vector<std::string_view> keys;  // unescaped, in document order (views into the text or parser)
        std::vector<bool> raw_comparable;     // the key has no backslash: its text equals its raw form
        std::vector<std::uint32_t> order;     // positions of the keys in ascending key order (stable)
        std::vector<PyObject*> key_objects;   // the key strs in ascending order (owned)
        PyObject* template_dict = nullptr;
        std::size_t uses = 0;
    };

    // Whether the raw (still escaped) key starting at `raw` is exactly `key`.
    bool raw_key_is(const char* raw, std::string_view key) const {
        return static_cast<std::size_t>(end_ - raw) > key.size() && std::memcmp(raw, key.data(), key.size()) == 0 &&
               raw[key.size()] == '"';
    }

    struct Member {
        std::string_view key;
        PyObject* value;
    };

    PyObject* object(od::object& o, std::size_t depth) {
        enter(depth);
        if (shapes_.size() <= depth) shapes_.resize(depth + 1);
        const std::size_t base = members_.size();
        bool same = true;
        for (auto result : o) {
            od::field field;
            check_json(result.get(field));
            const std::size_t i = members_.size() - base;
            const Shape& shape = shapes_[depth];
            std::string_view key;
            if (same && i < shape.keys.size() && shape.raw_comparable[i] &&
                raw_key_is(reinterpret_cast<const char*>(field.key().raw()), shape.keys[i])) {
                key = shape.keys[i];
            } else {
                check_json(field.unescaped_key().get(key));
                same = same && i < shape.keys.size() && key == shape.keys[i];
            }
            members_.push_back({key, nullptr});
            PyObject* converted = value(field.value(), depth + 1);
            members_[base + i].value = converted;
        }
        const std::size_t n = members_.size() - base;
        Shape& shape = shapes_[depth];
        same = same && n == shape.keys.size();
        if (!same) learn_shape(shape, base, n);
        ++shape.uses;

        Ref dict = check(Ref::steal(shape.template_dict ? PyDict_Copy(shape.template_dict) : PyDict_New()));
        for (std::size_t i = 0; i < n; ++i) {
            Member& m = members_[base + shape.order[i]];
            if (shape.key_objects.size() <= i) shape.key_objects.push_back(keys_.get(m.key, is_ascii(m.key)));
            // Inserting in ascending order makes a repeated key keep its last value.
            check_status(PyDict_SetItem(dict.get(), shape.key_objects[i], m.value));
            Py_CLEAR(m.value);
        }
        members_.resize(base);
        if (!shape.template_dict && shape.uses >= 2 && n > 0 && n <= 64) make_template(shape, dict.get());
        return dict.release();
    }

    void learn_shape(Shape& shape, std::size_t base, std::size_t n) {
        shape.forget();
        shape.keys.clear();
        shape.raw_comparable.clear();
        shape.order.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string_view key = members_[base + i].key;
            shape.keys.push_back(key);
            shape.raw_comparable.push_back(key.find('\\') == std::string_view::npos);
            shape.order[i] = static_cast<std::uint32_t>(i);
        }
        std::stable_sort(shape.order.begin(), shape.order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return shape.keys[a] < shape.keys[b]; });
    }

    static void make_template(Shape& shape, PyObject* dict) {
        Ref t = check(Ref::steal(PyDict_New()));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) check_status(PyDict_SetItem(t.get(), key, Py_None));
        shape.template_dict = t.release();
    }

    const char* end_;
    std::vector<PyObject*> items_;  // elements of the lists being built, innermost last (owned)
    std::vector<Member> members_;   // members of the dicts being built, innermost last (values owned)
    std::vector<Shape> shapes_;     // per depth
    TextCache keys_;
    TextCache texts_;
};

}  // namespace

PyObject* decode_json_response(std::string& body, bool unwrap_result) {
    return json::with_ondemand_parser(body.size(), [&](od::parser& parser) -> PyObject* {
        body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
        od::document doc;
        check_json(parser.iterate(body.data(), body.size(), body.capacity()).get(doc));
        PyObject* value = ToPython(body.data() + body.capacity()).document(doc);
        if (!unwrap_result || !PyDict_CheckExact(value)) return value;
        // Objects hold the last of repeated keys, as the answer's "result" does.
        Ref whole = Ref::steal(value);
        Ref key = check(Ref::steal(PyUnicode_FromStringAndSize("result", 6)));
        PyObject* result = PyDict_GetItemWithError(value, key.get());
        if (result) return Py_NewRef(result);
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return whole.release();
    });
}

}  // namespace quelt::py
