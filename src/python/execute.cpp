// TableBuilder.execute: emit the graph from a copy of the builder, send it
// to the calculation service and convert the answer.  The interpreter lock
// and the builder are released while the request is in flight, so other
// threads (and other builders) keep running.
#include "python/callables.hpp"
#include "python/config_class.hpp"
#include "python/critical_section.hpp"
#include "python/gil.hpp"
#include "python/json_convert.hpp"
#include "python/json_decode.hpp"
#include "python/table_builder_class.hpp"

#include <algorithm>

namespace quelt::py {

namespace {

constexpr Signature kExecute("execute", 0, "params", "config", "api_url", "api_token", "output_format", "write_to",
                             "timeout_seconds");

// A missing format means JSON. Matching ignores case, so "CSV" and "Csv" both give Csv; any other
// text raises ValueError that quotes the text as the caller gave it, not the lowered copy.
remote::ResponseFormat parse_format(const std::optional<std::string>& text) {
    if (!text) return remote::ResponseFormat::Json;
    std::string lowered = *text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "json") return remote::ResponseFormat::Json;
    if (lowered == "csv") return remote::ResponseFormat::Csv;
    if (lowered == "table") return remote::ResponseFormat::Table;
    if (lowered == "parquet") return remote::ResponseFormat::Parquet;
    raise(PyExc_ValueError, "Invalid response format: " + *text + ". Must be one of: json, csv, table, parquet");
}

// Holds a CriticalSection on the dict for the whole walk with PyDict_Next. Keys go through
// extract_str and values through python_to_json_value, and the members are handed to from_unsorted
// in the dict's iteration order.
json::Object convert_params(PyObject* params) {
    std::vector<json::Object::Member> members;
    CriticalSection lock(params);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(params, &pos, &key, &value)) {
        Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
        std::string name(extract_str(key_ref.get()));
        members.emplace_back(std::move(name), python_to_json_value(value_ref.get()));
    }
    return json::Object::from_unsorted(std::move(members));
}

// The charset parameter of a Content-Type, or "utf-8".
std::string charset_of(std::string_view content_type) {
    // Lowering the whole header makes the parameter name match in any case, and makes the returned
    // label lowercase as well. Example: `text/csv; Charset="ISO-8859-1"` gives `"iso-8859-1"`
    // after the name, nothing is cut at ';', the quotes are erased, and the result is iso-8859-1.
    // An empty value such as `charset=;` falls back to utf-8.
    std::string lowered(content_type);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto at = lowered.find("charset=");
    if (at == std::string::npos) return "utf-8";
    // 8 is the length of "charset=".
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::erase(value, '"');
    std::erase(value, ' ');
    return value.empty() ? "utf-8" : value;
}

// Decoding with "replace" turns bytes the codec rejects into U+FFFD instead of failing. Only
// LookupError and UnicodeError lead to the UTF-8 retry; any other error is still set when check
// throws.
PyObject* decode_text(const std::string& body, const std::string& content_type) {
    auto size = static_cast<Py_ssize_t>(body.size());
    std::string charset = charset_of(content_type);
    PyObject* text = PyUnicode_Decode(body.data(), size, charset.c_str(), "replace");
    if (!text && (PyErr_ExceptionMatches(PyExc_LookupError) || PyErr_ExceptionMatches(PyExc_UnicodeError))) {
        // An unknown charset label, or a codec that cannot decode with
        // replacement ("undefined", "idna"): read the body as UTF-8.
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(body.data(), size, "replace");
    }
    return check(text);
}

// Everything that touches Python objects or the builder happens in the braced block, which holds
// the builder exclusively. After the block only plain C++ values (client, overrides, nodes,
// target, params) are carried into the unlocked request, and the answer is converted once the lock
// is back.
PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    std::shared_ptr<remote::QueltApiClient> client;
    remote::RequestOverrides overrides;
    remote::ResponseFormat format;
    std::optional<std::string> write_to;
    std::string target;
    std::vector<Node> nodes;
    json::Object params;
    {
        TableBuilderClass::Exclusive builder(self);
        Arguments a(kExecute, args, nargs, kw);
        // params may be absent or None; anything other than a dict raises TypeError naming its
        // type.
        PyObject* params_arg = a[0] && a[0] != Py_None ? a.convert(0, [](PyObject* o) {
            if (!PyDict_Check(o)) raise(PyExc_TypeError, "expected dict, got " + type_name(o));
            return o;
        })
                                                      : nullptr;
        std::shared_ptr<ConfigState> config;
        if (a[1] && a[1] != Py_None) {
            config = a.convert(1, [](PyObject* o) { return *QueltConfigClass::Shared(QueltConfigClass::expect(o)); });
        }
        overrides.api_url = a.optional<std::string>(2);
        overrides.auth_token = a.optional<std::string>(3);
        auto output_format = a.optional<std::string>(4);
        write_to = a.optional<std::string>(5);
        overrides.timeout_seconds = a.optional<std::uint64_t>(6);

        // With no config argument the default config chooses the client.
        if (!config) config = default_config();
        client = client_for(*config);
        format = parse_format(output_format);
        // Builds from a copy, so the caller's builder is not changed by execute.
        nodes = TableBuilder(*builder).build();
        if (nodes.empty()) raise(PyExc_ValueError, "Cannot execute: table builder produced no nodes");
        // The last emitted node is the one the request asks the service for.
        target = nodes.back().name.str();
        // Converted while the dict still belongs to this thread, before the interpreter lock is
        // released.
        if (params_arg) params = convert_params(params_arg);
    }

    // The request runs without the interpreter lock and without the builder.
    auto response = without_gil([&]() -> Result<remote::ApiResponse> {
        auto body = remote::QueltApiClient::request_body(nodes, target, params, write_to);
        if (!body.ok()) return Error{body.error()};
        // The nodes are no longer needed once the body exists, so they are freed before waiting on
        // the network.
        nodes.clear();
        return client->send(body.value(), format, overrides);
    });
    // A failure to build the body and a failure of send both surface as RuntimeError.
    if (!response.ok()) raise(PyExc_RuntimeError, "API request failed: " + response.error());
    remote::ApiResponse& answer = response.value();
    switch (format) {
        // true asks the decoder to return the "result" member when the top level is a dict that
        // has one.
        case remote::ResponseFormat::Json: return decode_json_response(answer.body, true);
        case remote::ResponseFormat::Csv:
        case remote::ResponseFormat::Table: return decode_text(answer.body, answer.content_type);
        case remote::ResponseFormat::Parquet:
            // Parquet bytes are returned unchanged.
            return check(PyBytes_FromStringAndSize(answer.body.data(), static_cast<Py_ssize_t>(answer.body.size())));
    }
    // Reached only for a format value outside the four cases handled above.
    return none();
}

}  // namespace

PyMethodDef kExecuteMethod = QUELT_FASTCALL(
    "execute",
    "execute($self, params=None, config=None, api_url=None, api_token=None, output_format=None, write_to=None, "
    "timeout_seconds=None)",
    "Execute this table builder against the Quelt API\n"
    "\n"
    "# Arguments\n"
    "* `params` - Optional dictionary of runtime parameters (e.g., {\"account_id\": \"ABC123\"})\n"
    "* `config` - Optional QueltConfig (OAuth is configured there)\n"
    "* `api_url` - Optional API URL override for this request only\n"
    "* `api_token` - Optional API token override for this request only\n"
    "* `output_format` - Response format: \"json\" (default), \"csv\", \"table\", or \"parquet\"\n"
    "* `write_to` - Optional output writer name for server-side write\n"
    "* `timeout_seconds` - Optional request timeout override for this request only\n"
    "\n"
    "# Returns\n"
    "Parsed result based on output_format:\n"
    "- \"json\": dict/list\n"
    "- \"csv\"/\"table\": string\n"
    "- \"parquet\": bytes",
    execute);

}  // namespace quelt::py
