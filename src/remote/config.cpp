#include "remote/config.hpp"

#include "core/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

extern char** environ;

namespace quelt::remote {

std::string default_api_url() { return "http://localhost:3000"; }

namespace {

namespace fs = std::filesystem;

// One setting as read from the file or the environment, before it is
// converted to its field's type.
struct Raw {
    enum class Type { String, Integer, Boolean, Array, Other };
    Type type = Type::Other;
    std::string text;                // String: the value; Integer: decimal digits; Boolean: "true"/"false"
    std::vector<std::string> items;  // Array: its items, when they are all strings
    std::string found;               // the type as named in messages, e.g. "string", "table"
    std::string source;              // "file <path>" or "environment variable <name>"
    bool from_env = false;
};

using Member = std::variant<std::string QueltClientConfig::*, std::uint64_t QueltClientConfig::*,
                            std::optional<std::string> QueltClientConfig::*,
                            std::optional<std::vector<std::string>> QueltClientConfig::*>;

struct Field {
    std::string_view name;
    Member member;
    bool secret;  // its value never appears in messages
};

const Field kFields[] = {
    {"api_url", &QueltClientConfig::api_url, false},
    {"timeout_seconds", &QueltClientConfig::timeout_seconds, false},
    {"auth_token", &QueltClientConfig::auth_token, true},
    {"oauth_authorize_endpoint", &QueltClientConfig::oauth_authorize_endpoint, false},
    {"oauth_token_endpoint", &QueltClientConfig::oauth_token_endpoint, false},
    {"oauth_client_id", &QueltClientConfig::oauth_client_id, false},
    {"oauth_client_secret", &QueltClientConfig::oauth_client_secret, true},
    {"oauth_scopes", &QueltClientConfig::oauth_scopes, false},
};

bool is_field(std::string_view key) {
    return std::any_of(std::begin(kFields), std::end(kFields), [&](const Field& f) { return f.name == key; });
}

// ---- locating the file ----

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// HOME, or the password database when HOME is unset or empty.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<fs::path> find_file(const std::optional<std::string>& config_path) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (config_path) {
        fs::path path(*config_path);
        if (path.is_absolute()) return is_file(path) ? std::optional(path) : std::nullopt;
        if (ec) return std::nullopt;
        // The nearest directory, from the working directory up to the root, that holds it.
        for (fs::path dir = cwd;; dir = dir.parent_path()) {
            if (is_file(dir / path)) return dir / path;
            if (dir == dir.parent_path()) return std::nullopt;
        }
    }
    if (!ec && is_file(cwd / "quelt.toml")) return cwd / "quelt.toml";
    if (auto home = home_dir(); home && is_file(*home / ".quelt" / "config.toml"))
        return *home / ".quelt" / "config.toml";
    return std::nullopt;
}

// ---- reading the file ----

std::string_view node_type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "floating-point number";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "nothing";
    }
}

Raw from_toml(const toml::node& node, std::string source) {
    Raw raw{.found = std::string(node_type_name(node.type())), .source = std::move(source)};
    if (auto* s = node.as_string()) {
        raw.type = Raw::Type::String;
        raw.text = s->get();
    } else if (auto* i = node.as_integer()) {
        raw.type = Raw::Type::Integer;
        raw.text = std::to_string(i->get());
    } else if (auto* b = node.as_boolean()) {
        raw.type = Raw::Type::Boolean;
        raw.text = b->get() ? "true" : "false";
    } else if (auto* a = node.as_array()) {
        raw.type = Raw::Type::Array;
        for (const toml::node& item : *a) {
            if (!item.is_string()) {
                raw.type = Raw::Type::Other;  // not an array of strings
                raw.found = "array containing " + std::string(node_type_name(item.type()));
                break;
            }
            raw.items.push_back(item.as_string()->get());
        }
    }
    return raw;
}

// The parser's description without the parts of the file it quotes: the
// file may hold secrets (a token, a client secret).
std::string without_quotes(std::string_view description) {
    std::string out;
    bool quoted = false;
    for (char c : description) {
        if (c == '\'') {
            if (!quoted) out += "'...'";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

// Adds the file's top-level field keys to `raw`.
std::optional<Error> read_file(const fs::path& path, std::map<std::string, Raw>& raw) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot read configuration file " + path.string() + ": " + std::strerror(errno)};
    std::ostringstream text;
    text << in.rdbuf();
    toml::table table;
    try {
        table = toml::parse(text.str(), path.string());
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return Error{"invalid TOML in configuration file " + path.string() + " at line " + std::to_string(at.line) +
                     ", column " + std::to_string(at.column) + ": " + without_quotes(e.description())};
    }
    for (auto&& [key, node] : table) {
        if (is_field(key.str())) raw[std::string(key.str())] = from_toml(node, "file " + path.string());
    }
    return std::nullopt;
}

// ---- reading the environment ----

std::string_view trim(std::string_view s) {
    const char* space = " \t\r\n";
    std::size_t begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

// "text" or 'text' -> text; anything else unchanged.
std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// Splits the inside of "[a, 'b, c', d]" at the commas outside quoted items.
std::vector<std::string> list_items(std::string_view inner) {
    std::vector<std::string> items;
    if (trim(inner).empty()) return items;
    auto push = [&](std::size_t begin, std::size_t end) {
        items.emplace_back(unquote(trim(inner.substr(begin, end - begin))));
    };
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == ',') {
            push(start, i);
            start = i + 1;
        } else if ((c == '"' || c == '\'') && trim(inner.substr(start, i - start)).empty()) {
            quote = c;  // a quote opens only at the start of an item
        }
    }
    push(start, inner.size());
    return items;
}

// Env values are text; digits, true/false, [lists] and quoted text are typed.
Raw from_env(std::string_view text, std::string source) {
    Raw raw{.text = std::string(text), .source = std::move(source), .from_env = true};
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        raw.type = Raw::Type::Integer;
        raw.found = "integer";
    } else if (text == "true" || text == "false") {
        raw.type = Raw::Type::Boolean;
        raw.found = "boolean";
    } else if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        raw.type = Raw::Type::Array;
        raw.found = "array";
        raw.items = list_items(text.substr(1, text.size() - 2));
    } else {
        raw.type = Raw::Type::String;
        raw.found = "string";
        raw.text = std::string(unquote(text));
    }
    return raw;
}

// Adds every QUELT_API_<FIELD> variable (prefix in any case) to `raw`.
void read_env(std::map<std::string, Raw>& raw) {
    constexpr std::string_view prefix = "quelt_api_";
    std::vector<std::string_view> vars;
    for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
    // Sorted by name, so that of two names differing only in case (which give
    // the same key) the one sorting last in byte order wins, whatever the
    // order of environ: quelt_api_auth_token beats QUELT_API_AUTH_TOKEN.
    auto name_of = [](std::string_view var) { return var.substr(0, var.find('=')); };
    std::stable_sort(vars.begin(), vars.end(), [&](auto a, auto b) { return name_of(a) < name_of(b); });
    for (std::string_view var : vars) {
        std::string_view name = name_of(var);
        if (name.size() <= prefix.size() || var.size() == name.size()) continue;
        std::string key = ascii_lower(name);
        if (!key.starts_with(prefix)) continue;
        key.erase(0, prefix.size());
        // A dotted remainder is a nested key, which is never a field.
        if (!is_field(key)) continue;
        raw[key] = from_env(var.substr(name.size() + 1), "environment variable " + std::string(name));
    }
}

// ---- conversion ----

Error type_error(const Field& field, const Raw& raw, std::string_view expected) {
    std::string found = raw.found;
    if (!field.secret) {
        if (raw.type == Raw::Type::String) found += " \"" + raw.text + "\"";
        if (raw.type == Raw::Type::Integer || raw.type == Raw::Type::Boolean) found += " " + raw.text;
    }
    return Error{"invalid type for key \"" + std::string(field.name) + "\" in " + raw.source + ": expected " +
                 std::string(expected) + ", found " + found};
}

// Text goes to libcurl and into headers as C strings, where a NUL byte would
// silently cut it short (a URL would lose its path).
std::optional<Error> nul_error(const Field& field, const Raw& raw, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return Error{"invalid value for key \"" + std::string(field.name) + "\" in " + raw.source +
                 ": contains a NUL byte"};
}

std::optional<Error> to_string(const Field& field, const Raw& raw, std::string& out) {
    // Env integers and booleans keep the text as written ("007" stays "007").
    bool text = raw.type == Raw::Type::String ||
                (raw.from_env && (raw.type == Raw::Type::Integer || raw.type == Raw::Type::Boolean));
    if (!text) return type_error(field, raw, "a string");
    if (auto error = nul_error(field, raw, raw.text)) return error;
    out = raw.text;
    return std::nullopt;
}

std::optional<Error> to_unsigned(const Field& field, const Raw& raw, std::uint64_t& out) {
    if (raw.type != Raw::Type::Integer) return type_error(field, raw, "an unsigned integer");
    const char* end = raw.text.data() + raw.text.size();
    auto [ptr, ec] = std::from_chars(raw.text.data(), end, out);
    if (ec != std::errc() || ptr != end) return type_error(field, raw, "an unsigned integer (0 to 2^64-1)");
    return std::nullopt;
}

std::optional<Error> to_strings(const Field& field, const Raw& raw, std::vector<std::string>& out) {
    if (raw.type != Raw::Type::Array) return type_error(field, raw, "an array of strings");
    for (const auto& item : raw.items) {
        if (auto error = nul_error(field, raw, item)) return error;
    }
    out = raw.items;
    return std::nullopt;
}

std::optional<Error> assign(const Field& field, const Raw& raw, QueltClientConfig& config) {
    return std::visit(
        [&](auto member) -> std::optional<Error> {
            auto& target = config.*member;
            using T = std::remove_reference_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return to_string(field, raw, target);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return to_unsigned(field, raw, target);
            } else {
                typename T::value_type value;
                std::optional<Error> error;
                if constexpr (std::is_same_v<typename T::value_type, std::string>) {
                    error = to_string(field, raw, value);
                } else {
                    error = to_strings(field, raw, value);
                }
                if (!error) target = std::move(value);
                return error;
            }
        },
        field.member);
}

}  // namespace

Result<QueltClientConfig> QueltClientConfig::load(const std::optional<std::string>& config_path) {
    std::map<std::string, Raw> raw;  // field name -> its value from the file, then the environment
    if (auto path = find_file(config_path)) {
        if (auto error = read_file(*path, raw)) return *error;
    }
    read_env(raw);
    QueltClientConfig config;
    for (const Field& field : kFields) {
        auto it = raw.find(std::string(field.name));
        if (it == raw.end()) continue;
        if (auto error = assign(field, it->second, config)) return *error;
    }
    return config;
}

}  // namespace quelt::remote
