#include "python/json_decode.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "python/errors.hpp"

namespace quelt::py {

namespace {

namespace dom = simdjson::dom;

// Row-shaped answers repeat the same keys millions of times: short keys are
// made once per response and shared.
class KeyCache {
public:
    ~KeyCache() {
        for (auto& slot : slots_) Py_XDECREF(slot.object);
    }

    PyObject* get(std::string_view key) {
        if (key.size() > kMaxKeyLength) return make(key);
        std::size_t h = std::hash<std::string_view>{}(key) & (kSlots - 1);
        Slot& slot = slots_[h];
        if (slot.object && slot.length == key.size() && std::memcmp(slot.bytes, key.data(), key.size()) == 0) {
            return Py_NewRef(slot.object);
        }
        PyObject* fresh = make(key);
        Py_XDECREF(slot.object);
        slot.object = Py_NewRef(fresh);
        slot.length = key.size();
        std::memcpy(slot.bytes, key.data(), key.size());
        return fresh;
    }

private:
    static PyObject* make(std::string_view key) {
        return check(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    }

    static constexpr std::size_t kMaxKeyLength = 64;
    static constexpr std::size_t kSlots = 1024;
    struct Slot {
        PyObject* object = nullptr;
        std::size_t length = 0;
        char bytes[kMaxKeyLength];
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
            case dom::element_type::STRING: {
                std::string_view s = e.get_string().value_unsafe();
                return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
            }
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

    PyObject* object(dom::object o, std::size_t depth) {
        enter(depth);
        std::vector<Member> members;
        members.reserve(o.size());
        for (dom::key_value_pair member : o) members.push_back({member.key, member.value});
        // Servers often send keys already in order: sort only when needed.
        auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
        if (!std::is_sorted(members.begin(), members.end(), by_key)) {
            std::stable_sort(members.begin(), members.end(), by_key);
        }
        Ref dict = check(Ref::steal(PyDict_New()));
        for (const Member& m : members) {
            Ref key = Ref::steal(keys_.get(m.key));
            Ref value = Ref::steal(convert(m.value, depth + 1));
            // Inserting in order makes a repeated key keep its last value.
            check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
        }
        return dict.release();
    }

    struct Member {
        std::string_view key;
        dom::element value;
    };
    KeyCache keys_;
};

// simdjson counts only non-empty containers; one more than kMaxDepth keeps
// the limit on the number of nested containers a value may have.
constexpr std::size_t kParserMaxDepth = json::kMaxDepth + 1;

simdjson::error_code parse(dom::parser& parser, std::string& text, dom::element& root) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    if (auto error = parser.allocate(text.size(), kParserMaxDepth)) return error;
    return parser.parse(text.data(), text.size(), false).get(root);
}

}  // namespace

PyObject* decode_json_response(std::string& body, bool unwrap_result) {
    dom::parser parser;
    dom::element root;
    simdjson::error_code error = parse(parser, body, root);
    std::string marked;
    if (error == simdjson::NUMBER_ERROR && json::mark_big_integers_as_floats(body, marked)) {
        error = parse(parser, marked, root);
    }
    if (error) parse_failure(simdjson::error_message(error));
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

}  // namespace quelt::py
