#include "python/runtime/json_decode.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/json_parser.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "python/runtime/errors.hpp"

namespace quelt::py {

namespace {

namespace dom = simdjson::dom;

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
PyObject* new_text(std::string_view s) {
    auto size = static_cast<Py_ssize_t>(s.size());
    if (!is_ascii(s)) return check(PyUnicode_DecodeUTF8(s.data(), size, "strict"));
    PyObject* u = check(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_DATA(u), s.data(), s.size());
    return u;
}

// Short texts seen recently, each with its str.  Row-shaped answers repeat
// their keys millions of times, and many values too (categories, codes,
// dates), so those strs are made once per answer and shared.  Direct-mapped
// by a cheap hash.  A text takes a slot only when it is seen there twice in
// a row: texts that never repeat (ids, free text) then neither push out the
// ones that do nor cost a reference to give back.
class TextCache {
public:
    static constexpr std::size_t kMaxLength = 32;

    ~TextCache() {
        for (auto& slot : slots_) release_reference(slot.object);
    }

    PyObject* get(std::string_view s) {
        if (s.size() > kMaxLength) return new_text(s);
        const std::uint64_t h = hash(s);
        Slot& slot = slots_[h & (kSlots - 1)];
        if (slot.object && slot.length == s.size() && std::memcmp(slot.bytes, s.data(), s.size()) == 0) {
            return Py_NewRef(slot.object);
        }
        PyObject* fresh = new_text(s);
        if (slot.missed != h) {
            slot.missed = h;
            return fresh;
        }
        Py_XSETREF(slot.object, Py_NewRef(fresh));
        slot.length = s.size();
        std::memcpy(slot.bytes, s.data(), s.size());
        return fresh;
    }

private:
    // The length and the first and last eight bytes: enough to tell apart
    // the texts that repeat in one answer.
    static std::uint64_t hash(std::string_view s) {
        std::uint64_t head = 0, tail = 0;
        std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
        if (s.size() > 8) std::memcpy(&tail, s.data() + s.size() - 8, 8);
        std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ s.size();
        return h ^ (h >> 29);
    }

    static constexpr std::size_t kSlots = 1024;
    struct Slot {
        PyObject* object = nullptr;
        std::uint64_t missed = 0;  // hash of the last text not found here
        std::uint32_t length = 0;
        char bytes[kMaxLength];
    };
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

[[noreturn]] void parse_failure(const char* detail) {
    raise(PyExc_RuntimeError, std::string("API request failed: Failed to parse JSON response: ") + detail);
}

class ToPython {
public:
    // `depth` counts the containers around e.
    PyObject* convert(dom::element e, std::size_t depth = 0) {
        switch (e.type()) {
            case dom::element_type::ARRAY: return array(e.get_array().value_unsafe(), depth);
            case dom::element_type::OBJECT: return object(e.get_object().value_unsafe(), depth);
            case dom::element_type::INT64: return check(PyLong_FromLongLong(e.get_int64().value_unsafe()));
            case dom::element_type::UINT64: {
                std::uint64_t u = e.get_uint64().value_unsafe();
                return check(u > static_cast<std::uint64_t>(INT64_MAX) ? PyFloat_FromDouble(static_cast<double>(u))
                                                                       : PyLong_FromUnsignedLongLong(u));
            }
            case dom::element_type::DOUBLE: return check(PyFloat_FromDouble(e.get_double().value_unsafe()));
            case dom::element_type::STRING: return texts_.get(e.get_string().value_unsafe());
            case dom::element_type::BOOL: return Py_NewRef(e.get_bool().value_unsafe() ? Py_True : Py_False);
            case dom::element_type::NULL_VALUE: return Py_NewRef(Py_None);
        }
        return Py_NewRef(Py_None);
    }

private:
    // simdjson does not count empty containers against its depth limit; this
    // count does, so an empty container one level too deep fails as well.
    static void enter(std::size_t depth) {
        if (depth >= json::kMaxDepth) parse_failure(simdjson::error_message(simdjson::DEPTH_ERROR));
    }

    PyObject* array(dom::array a, std::size_t depth) {
        enter(depth);
        Ref list = check(Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size()))));
        Py_ssize_t i = 0;
        for (dom::element item : a) PyList_SET_ITEM(list.get(), i++, convert(item, depth + 1));
        return list.release();
    }

    // Members of the objects being converted, innermost last, and the order
    // in which each object's members are inserted (ascending keys).  Shared
    // by all levels so that no object allocates buffers of its own.
    struct Member {
        std::string_view key;
        dom::element value;
    };

    PyObject* object(dom::object o, std::size_t depth) {
        enter(depth);
        const std::size_t base = members_.size();
        for (dom::key_value_pair member : o) members_.push_back({member.key, member.value});
        const std::size_t n = members_.size() - base;
        const std::size_t order_base = order_.size();
        const bool repeated = sorted_order(base, n, depth);

        // Objects of a repeated shape start as a copy of a dict holding
        // their keys, which spares growing the table key by key, and reuse
        // the key strings of the shape.  (shapes_ is indexed anew each time:
        // converting a value may grow it.)
        PyObject* template_dict = shapes_[depth].template_dict;
        Ref dict = check(Ref::steal(template_dict ? PyDict_Copy(template_dict) : PyDict_New()));
        for (std::size_t i = 0; i < n; ++i) {
            // Copied: converting the value may grow members_.
            Member m = members_[base + order_[order_base + i]];
            Ref key;
            if (repeated) {
                key = Ref::borrow(shapes_[depth].key_objects[i]);
            } else {
                key = Ref::steal(keys_.get(m.key));
                shapes_[depth].key_objects.push_back(Py_NewRef(key.get()));
            }
            Ref value = Ref::steal(convert(m.value, depth + 1));
            // Inserting in order makes a repeated key keep its last value.
            check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
        }
        members_.resize(base);
        order_.resize(order_base);
        if (!shape_template_ready(depth, n)) make_template(depth, dict.get());
        return dict.release();
    }

    // Appends to order_ the positions of members_[base, base + n) sorted by
    // key (stable).  Objects at one depth usually repeat the keys of the
    // previous object there (rows, and the objects nested in rows), so the
    // last order found at each depth is reused when the keys match.
    // Returns whether the keys repeat the previous object's at this depth.
    bool sorted_order(std::size_t base, std::size_t n, std::size_t depth) {
        if (shapes_.size() <= depth) shapes_.resize(depth + 1);
        Shape& shape = shapes_[depth];
        bool same_keys = n == shape.keys.size();
        for (std::size_t i = 0; same_keys && i < n; ++i) same_keys = members_[base + i].key == shape.keys[i];
        if (!same_keys) {
            Py_CLEAR(shape.template_dict);
            for (PyObject* key : shape.key_objects) Py_DECREF(key);
            shape.key_objects.clear();
            shape.uses = 0;
            shape.keys.clear();
            shape.order.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                shape.keys.push_back(members_[base + i].key);
                shape.order[i] = static_cast<std::uint32_t>(i);
            }
            std::stable_sort(shape.order.begin(), shape.order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return shape.keys[a] < shape.keys[b]; });
        }
        order_.insert(order_.end(), shape.order.begin(), shape.order.end());
        ++shape.uses;
        return same_keys;
    }

    // A template pays off once a shape repeats.
    bool shape_template_ready(std::size_t depth, std::size_t n) {
        const Shape& shape = shapes_[depth];
        return shape.template_dict || shape.uses < 2 || n == 0 || n > 64;
    }

    void make_template(std::size_t depth, PyObject* dict) {
        Ref t = check(Ref::steal(PyDict_New()));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) check_status(PyDict_SetItem(t.get(), key, Py_None));
        shapes_[depth].template_dict = t.release();
    }

    std::vector<Member> members_;
    std::vector<std::uint32_t> order_;
    struct Shape {
        Shape() = default;
        Shape(Shape&& other) noexcept
            : keys(std::move(other.keys)),
              order(std::move(other.order)),
              key_objects(std::move(other.key_objects)),
              template_dict(std::exchange(other.template_dict, nullptr)),
              uses(other.uses) {
            other.key_objects.clear();
        }
        ~Shape() {
            release_reference(template_dict);
            for (PyObject* key : key_objects) release_reference(key);
        }
        std::vector<std::string_view> keys;
        std::vector<std::uint32_t> order;
        std::vector<PyObject*> key_objects;  // the key strings, in insertion order (owned)
        PyObject* template_dict = nullptr;   // the keys in order, each mapped to None
        std::size_t uses = 0;
    };
    std::vector<Shape> shapes_;  // per depth
    TextCache keys_;
    TextCache texts_;
};

PyObject* decode(dom::parser& parser, std::string& body, bool unwrap_result) {
    dom::element root;
    if (auto error = json::parse_document_in_place(parser, body, root, json::BigIntegers::AsDoubles)) {
        parse_failure(simdjson::error_message(error));
    }
    std::size_t depth = 0;  // of the converted value in the document
    if (unwrap_result && root.type() == dom::element_type::OBJECT) {
        dom::object top = root.get_object().value_unsafe();
        dom::element result;
        bool found = false;
        // The last "result" member wins, as it would in a dict.
        for (dom::key_value_pair member : top) {
            if (member.key == "result") {
                result = member.value;
                found = true;
            }
        }
        if (found) {
            root = result;
            depth = 1;
        }
    }
    return ToPython{}.convert(root, depth);
}

}  // namespace

PyObject* decode_json_response(std::string& body, bool unwrap_result) {
    // The objects of an answer form a tree, so the cyclic collector has
    // nothing to find among them; left on, a large answer's hundreds of
    // thousands of containers keep starting collections that walk the growing
    // tree again and again.  It is paused while they are built and left as it
    // was found.
    struct PauseCollector {
        int was_enabled = PyGC_Disable();
        ~PauseCollector() {
            if (was_enabled) PyGC_Enable();
        }
    } pause;
    return json::with_answer_parser(body.size(),
                                    [&](dom::parser& parser) { return decode(parser, body, unwrap_result); });
}

}  // namespace quelt::py
