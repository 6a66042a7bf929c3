// TableBuilder.execute, in three steps: read the arguments and emit the graph
// from a copy of the builder (holding the builder and the interpreter lock),
// send the request (holding neither, so other threads and other builders
// keep running, but coming back for signal handlers every 100 ms), then
// convert the answer by its format.
#include "core/text.hpp"
#include "python/classes/config_class.hpp"
#include "python/classes/table_builder_class.hpp"
#include "python/runtime/callables.hpp"
#include "python/runtime/gil.hpp"
#include "python/runtime/json_convert.hpp"
#include "python/runtime/json_decode.hpp"

namespace quelt::py {

namespace {

constexpr Signature kExecute("execute", "params=None", "config=None", "api_url=None", "api_token=None",
                             "output_format=None", "write_to=None", "timeout_seconds=None");

// Everything the request needs, made while the builder is held.
struct Request {
    std::shared_ptr<remote::QueltApiClient> client;
    remote::RequestOverrides overrides;
    remote::ResponseFormat format = remote::ResponseFormat::Json;
    std::optional<std::string> write_to;
    std::vector<Node> nodes;
    std::string target;
    json::Object params;
};

remote::ResponseFormat parse_format(const std::optional<std::string>& text) {
    if (!text) return remote::ResponseFormat::Json;
    auto format = lookup_word<remote::ResponseFormat>({{"json", remote::ResponseFormat::Json},
                                                       {"csv", remote::ResponseFormat::Csv},
                                                       {"table", remote::ResponseFormat::Table},
                                                       {"parquet", remote::ResponseFormat::Parquet}},
                                                      ascii_lower(*text));
    if (!format) {
        raise(PyExc_ValueError, "Invalid response format: " + *text + ". Must be one of: json, csv, table, parquet");
    }
    return *format;
}

PyObject* expect_dict(PyObject* o) {
    if (!PyDict_Check(o)) raise(PyExc_TypeError, "expected dict, got " + type_name(o));
    return o;
}

// Arguments are checked in their order; the configuration, the client, the
// format and the graph follow, then the parameters are converted.
Request read_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    TableBuilderClass::Exclusive builder(self);
    Arguments<kExecute> a(args, nargs, kw);
    PyObject* params = a.not_none<"params">() ? a.convert<"params">(expect_dict) : nullptr;
    std::shared_ptr<ConfigState> config;
    if (a.not_none<"config">()) {
        config =
            a.convert<"config">([](PyObject* o) { return *QueltConfigClass::Shared(QueltConfigClass::expect(o)); });
    }
    Request request;
    request.overrides.api_url = a.optional<std::string, "api_url">();
    if (auto token = a.optional<Secret, "api_token">()) request.overrides.auth_token = std::move(token->text);
    auto output_format = a.optional<std::string, "output_format">();
    request.write_to = a.optional<std::string, "write_to">();
    request.overrides.timeout_seconds = a.optional<std::uint64_t, "timeout_seconds">();

    if (!config) config = default_config();
    request.client = client_for(*config);
    request.format = parse_format(output_format);
    auto built = TableBuilder(*builder).build();
    if (!built.ok()) raise(PyExc_ValueError, built.error());
    request.nodes = std::move(built).value();
    if (request.nodes.empty()) raise(PyExc_ValueError, "Cannot execute: table builder produced no nodes");
    request.target = request.nodes.back().name.str();
    if (params) request.params = *python_to_json_value(params).get_if<json::Object>();
    return request;
}

// Sends the request; fails with the writer's error of a generic node kind
// or with QueltApiClient::send's message (a cancelled request: kCancelledMessage).
Result<remote::ApiResponse> send(Request& request, SignalWatch& signals) {
    auto body = remote::QueltApiClient::request_body(request.nodes, request.target, request.params, request.write_to);
    if (!body.ok()) return Error{body.error()};
    request.nodes.clear();
    return request.client->send(body.value().view(), request.format, request.overrides,
                                [&signals] { return signals.check(); });
}

// Text answers are decoded by their charset; a label Python does not know,
// or a codec that cannot decode with replacement ("undefined", "idna"),
// falls back to UTF-8.
PyObject* decode_text(const remote::ApiResponse& answer) {
    auto size = static_cast<Py_ssize_t>(answer.body.size());
    PyObject* text = PyUnicode_Decode(answer.body.data(), size, answer.charset().c_str(), "replace");
    if (!text) {
        clear_expected_error({PyExc_LookupError, PyExc_UnicodeError});
        text = PyUnicode_DecodeUTF8(answer.body.data(), size, "replace");
    }
    return check(text);
}

PyObject* to_python(remote::ApiResponse& answer, remote::ResponseFormat format) {
    switch (format) {
        case remote::ResponseFormat::Json: return decode_json_response(answer.body, true);
        case remote::ResponseFormat::Csv:
        case remote::ResponseFormat::Table: return decode_text(answer);
        case remote::ResponseFormat::Parquet:
            return check(PyBytes_FromStringAndSize(answer.body.data(), static_cast<Py_ssize_t>(answer.body.size())));
    }
    return none();
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Request request = read_request(self, args, nargs, kw);
    // Ctrl-C abandons the request (the transfer is aborted) and raises
    // KeyboardInterrupt here rather than when the answer arrives.
    SignalWatch signals;
    auto response = without_gil([&] { return send(request, signals); });
    signals.raise_pending();
    if (!response.ok()) raise(PyExc_RuntimeError, "API request failed: " + response.error());
    return to_python(response.value(), request.format);
}

}  // namespace

PyMethodDef kExecuteMethod =
    QUELT_METHOD(kExecute,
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
