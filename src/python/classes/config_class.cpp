/*
 * Builds QueltConfig objects from Python keyword arguments, exposes their settings, and supplies
 * the process-wide default configuration and the API client built from a configuration. config_new
 * loads a configuration through QueltClientConfig::load with config_path, overlays each argument
 * that was given, checks the API URL, then wraps the result in a shared ConfigState. The getters
 * and repr read that state through a shared borrow. default_config and client_for each fill a slot
 * once under their own mutex and return shared pointers, so later callers reuse the same object.
 */
#include "python/classes/config_class.hpp"

#include "python/runtime/callables.hpp"
#include "python/runtime/sequence.hpp"
#include "remote/url.hpp"

namespace quelt::py {

namespace {

constexpr Signature kNew("QueltConfig", "api_url=None", "timeout_seconds=None", "auth_token=None", "config_path=None",
                         "oauth_client_id=None", "oauth_client_secret=None", "oauth_authorize_endpoint=None",
                         "oauth_token_endpoint=None", "oauth_scopes=None");

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments<kNew> a(args, kwargs);
    auto api_url = a.optional<std::string, "api_url">();
    auto timeout_seconds = a.optional<std::uint64_t, "timeout_seconds">();
    auto auth_token = a.optional<Secret, "auth_token">();
    auto config_path = a.optional<std::string, "config_path">();
    auto client_id = a.optional<std::string, "oauth_client_id">();
    auto client_secret = a.optional<Secret, "oauth_client_secret">();
    auto authorize_endpoint = a.optional<std::string, "oauth_authorize_endpoint">();
    auto token_endpoint = a.optional<std::string, "oauth_token_endpoint">();
    auto scopes = a.convert_optional<"oauth_scopes">(extract_str_list);

    // Arguments are applied on top of what load returns, and only the ones given replace fields,
    // so an omitted argument keeps the loaded value.
    auto loaded = remote::QueltClientConfig::load(config_path);
    if (!loaded.ok()) raise(PyExc_RuntimeError, "Failed to load config: " + loaded.error());
    remote::QueltClientConfig config = std::move(loaded.value());
    if (api_url) config.api_url = std::move(*api_url);
    if (timeout_seconds) config.timeout_seconds = *timeout_seconds;
    // auth_token and oauth_client_secret arrive as Secret values, and only their text is stored in
    // the configuration.
    if (auth_token) config.auth_token = std::move(auth_token->text);
    if (client_id) config.oauth_client_id = std::move(client_id);
    if (client_secret) config.oauth_client_secret = std::move(client_secret->text);
    if (authorize_endpoint) config.oauth_authorize_endpoint = std::move(authorize_endpoint);
    if (token_endpoint) config.oauth_token_endpoint = std::move(token_endpoint);
    if (scopes) config.oauth_scopes = std::move(scopes);
    // The URL is checked after the overrides, so an invalid URL is rejected whether it came from
    // the loaded file or from api_url.
    if (Status url = remote::check_absolute_url(config.api_url); !url) {
        raise(PyExc_ValueError, "Invalid API URL: " + url.error());
    }
    return QueltConfigClass::create(std::make_shared<ConfigState>(std::move(config)), type);
}

const remote::QueltClientConfig& config_of(PyObject* self) { return (*QueltConfigClass::Shared(self))->config; }

PyObject* get_api_url(PyObject* self) { return new_str(config_of(self).api_url); }
PyObject* get_auth_token(PyObject* self) {
    const auto& token = config_of(self).auth_token;
    return token ? new_str(*token) : none();
}
PyObject* get_timeout_seconds(PyObject* self) {
    return check(PyLong_FromUnsignedLongLong(config_of(self).timeout_seconds));
}

// The OAuth part shows only whether a client id is set.
PyObject* config_repr(PyObject* self) {
    const auto& c = config_of(self);
    // The token and the client secret are never shown.
    return new_str("QueltConfig(api_url='" + c.api_url + "', timeout_seconds=" + std::to_string(c.timeout_seconds) +
                   ", auth_token=" + (c.auth_token ? "'***'" : "None") +
                   ", oauth=" + (c.oauth_client_id ? "configured" : "None") + ")");
}

PyGetSetDef kGetSet[] = {
    {"api_url", getter<get_api_url>, nullptr, "Base URL of the calculation service", nullptr},
    {"auth_token", getter<get_auth_token>, nullptr, "Static Authorization header value, or None", nullptr},
    {"timeout_seconds", getter<get_timeout_seconds>, nullptr, "Overall timeout of each request, in seconds", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    function_doc<kNew,
                 "Python wrapper for QueltClientConfig.\n"
                 "\n"
                 "The `cached_client` field lazily holds the API client built from this configuration, so that\n"
                 "the HTTP client (with its connection pool), the runtime and the OAuth token provider are\n"
                 "reused across `execute()` calls instead of being rebuilt for every request.\n"
                 "\n"
                 "The slot is shared by all copies of this object. It is filled once, on first use, and its lock\n"
                 "is held only briefly; several callers may hold the same client at the same time.\n"
                 "\n"
                 "The cached client is not invalidated if the configuration is changed after construction:\n"
                 "users who need different settings should create a new `QueltConfig`.">();

// The process-wide default configuration, guarded by g_default_lock and filled by default_config.
std::mutex g_default_lock;
std::shared_ptr<ConfigState> g_default;

}  // namespace

std::shared_ptr<ConfigState> default_config() {
    std::lock_guard guard(g_default_lock);
    // A failed load leaves g_default null, so the next call tries again; lock_guard releases the
    // mutex even when raise throws.
    if (!g_default) {
        auto loaded = remote::QueltClientConfig::load(std::nullopt);
        if (!loaded.ok()) raise(PyExc_RuntimeError, "Failed to load configuration: " + loaded.error());
        g_default = std::make_shared<ConfigState>(std::move(loaded.value()));
    }
    return g_default;
}

std::shared_ptr<remote::QueltApiClient> client_for(ConfigState& state) {
    // The lock spans the whole build, so two threads asking at the same time get one client;
    // returning a shared_ptr lets callers keep using it after the lock is released.
    std::lock_guard guard(state.client_lock);
    if (!state.client) {
        auto client = remote::QueltApiClient::create(state.config);
        if (!client.ok()) raise(PyExc_RuntimeError, "Failed to create API client: " + client.error());
        state.client = std::move(client.value());
    }
    return state.client;
}

void add_quelt_config(PyObject* module) {
    PyTypeObject* type = QueltConfigClass::make("_quelt_rs.QueltConfig", kDoc,
                                                {
                                                    {Py_tp_new, reinterpret_cast<void*>(constructor<config_new>)},
                                                    {Py_tp_repr, reinterpret_cast<void*>(unary<config_repr>)},
                                                    {Py_tp_getset, kGetSet},
                                                });
    check_status(PyModule_AddObjectRef(module, "QueltConfig", reinterpret_cast<PyObject*>(type)));
}

}  // namespace quelt::py
