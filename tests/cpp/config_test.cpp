/*
 * Tests how QueltClientConfig::load finds and merges settings: a single TOML file taken from the
 * working directory, the home directory or a given path (relative paths searched upwards), with
 * QUELT_API_* variables then overriding it key by key. It also checks the value syntax of those
 * variables, that type errors name the key and its source, that secret values stay out of
 * messages, and that NUL bytes and malformed TOML are refused. The Config fixture gives each test
 * a fresh directory tree and environment and restores both afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/config.hpp"

// environ is the POSIX array of NAME=value strings; it is scanned because getenv cannot list
// names.
extern char** environ;

namespace quelt::remote {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Names of the QUELT_API_* variables (prefix in any case) now set.
Strings quelt_env_names() {
    Strings names;
    for (char** e = environ; *e; ++e) {
        std::string var(*e);
        // The first ten characters are compared ignoring case, so quelt_api_x and Quelt_Api_X both
        // match; the name is the text before the first '='.
        if (strncasecmp(var.c_str(), "QUELT_API_", 10) == 0) names.push_back(var.substr(0, var.find('=')));
    }
    return names;
}

void clear_quelt_env() {
    // Names are collected first and unset afterwards, so environ is not walked while unsetenv
    // changes it.
    for (const std::string& name : quelt_env_names()) unsetenv(name.c_str());
}

// Each test runs in a fresh temporary directory `work`, with HOME set to a
// fresh `home` and no QUELT_API_* variables; all is restored afterwards.
class Config : public ::testing::Test {
protected:
    Config() : old_cwd_(fs::current_path()) {
        // HOME may be unset; the empty optional lets the destructor unset it again instead of
        // setting an empty value.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        for (const std::string& name : quelt_env_names()) old_env_[name] = std::getenv(name.c_str());
        clear_quelt_env();
        std::string pattern = (fs::temp_directory_path() / "quelt-config-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern then
        // holds the real path; on failure the test stops instead of running elsewhere.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        home_ = root_ / "home";
        work_ = root_ / "work";
        fs::create_directories(home_);
        fs::create_directories(work_);
        setenv("HOME", home_.c_str(), 1);
        // With work as the current directory, a quelt.toml written there is the one load finds.
        fs::current_path(work_);
    }

    ~Config() override {
        fs::current_path(old_cwd_);
        if (old_home_) {
            setenv("HOME", old_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        clear_quelt_env();
        // Variables set by the test are cleared first, then the saved ones are set again with
        // their original names and case.
        for (const auto& [name, value] : old_env_) setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(root_);
    }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, before any load
        // reads the file.
        std::ofstream(path) << text;
    }

    // The loaded configuration; fails the test on an error.
    static QueltClientConfig load(const std::optional<std::string>& path = std::nullopt) {
        auto result = QueltClientConfig::load(path);
        if (!result) ADD_FAILURE() << "unexpected error: " << result.error();
        // On an error a default config is returned, so the test goes on after the failure is
        // recorded.
        return result ? result.value() : QueltClientConfig{};
    }

    // The error message; fails the test when loading succeeds.
    static std::string load_error(const std::optional<std::string>& path = std::nullopt) {
        auto result = QueltClientConfig::load(path);
        if (result) ADD_FAILURE() << "loading succeeded";
        return result ? "" : result.error();
    }

    fs::path old_cwd_;
    std::optional<std::string> old_home_;
    std::map<std::string, std::string> old_env_;
    fs::path root_, home_, work_;
};

TEST_F(Config, DefaultsWhenNothingIsSet) {
    QueltClientConfig c = load();
    // With no file and no variable, the timeout is 120 seconds and every optional field is empty.
    EXPECT_EQ(c.api_url, default_api_url());
    EXPECT_EQ(c.timeout_seconds, 120u);
    EXPECT_FALSE(c.auth_token || c.oauth_authorize_endpoint || c.oauth_token_endpoint || c.oauth_client_id ||
                 c.oauth_client_secret || c.oauth_scopes);
}

TEST_F(Config, EveryFieldFromTheFile) {
    write(work_ / "quelt.toml", R"(
api_url = "https://q.example"
timeout_seconds = 7
auth_token = "tok"
oauth_authorize_endpoint = "https://a.example/auth"
oauth_token_endpoint = "https://a.example/token"
oauth_client_id = "id"
oauth_client_secret = "shh"
oauth_scopes = ["read", "write"]
)");
    QueltClientConfig c = load();
    EXPECT_EQ(c.api_url, "https://q.example");
    EXPECT_EQ(c.timeout_seconds, 7u);
    EXPECT_EQ(c.auth_token, "tok");
    EXPECT_EQ(c.oauth_authorize_endpoint, "https://a.example/auth");
    EXPECT_EQ(c.oauth_token_endpoint, "https://a.example/token");
    EXPECT_EQ(c.oauth_client_id, "id");
    EXPECT_EQ(c.oauth_client_secret, "shh");
    EXPECT_EQ(c.oauth_scopes, (Strings{"read", "write"}));
}

TEST_F(Config, CwdFileIsUsedAndHomeFileIgnored) {
    write(work_ / "quelt.toml", "api_url = \"https://cwd.example\"\n");
    write(home_ / ".quelt/config.toml", "api_url = \"https://home.example\"\ntimeout_seconds = 5\n");
    QueltClientConfig c = load();
    EXPECT_EQ(c.api_url, "https://cwd.example");
    EXPECT_EQ(c.timeout_seconds, 120u);  // only one file is read
}

TEST_F(Config, HomeFileUsedWithoutCwdFile) {
    write(home_ / ".quelt/config.toml", "timeout_seconds = 5\n");
    EXPECT_EQ(load().timeout_seconds, 5u);
}

TEST_F(Config, RelativeConfigPathIsSearchedUpwardsNearestFirst) {
    fs::path deep = work_ / "a/b/c";
    fs::create_directories(deep);
    write(work_ / "conf/app.toml", "timeout_seconds = 1\n");
    write(work_ / "a/conf/app.toml", "timeout_seconds = 2\n");
    fs::current_path(deep);
    // From work/a/b/c the nearest ancestor holding conf/app.toml is work/a, giving 2; once that
    // file is removed the search reaches work and gives 1.
    EXPECT_EQ(load("conf/app.toml").timeout_seconds, 2u);
    fs::remove(work_ / "a/conf/app.toml");
    EXPECT_EQ(load("conf/app.toml").timeout_seconds, 1u);
}

TEST_F(Config, AbsoluteConfigPath) {
    write(root_ / "elsewhere/app.toml", "timeout_seconds = 3\n");
    EXPECT_EQ(load((root_ / "elsewhere/app.toml").string()).timeout_seconds, 3u);
}

TEST_F(Config, MissingConfigPathGivesDefaultsAndEnvWithoutReadingOtherFiles) {
    write(work_ / "quelt.toml", "api_url = \"https://cwd.example\"\n");
    write(home_ / ".quelt/config.toml", "api_url = \"https://home.example\"\n");
    setenv("QUELT_API_TIMEOUT_SECONDS", "9", 1);
    // A relative and an absolute missing path both skip quelt.toml and the home file, yet the
    // variable still applies: default URL, timeout 9.
    for (std::string path : {std::string("missing.toml"), (root_ / "missing.toml").string()}) {
        SCOPED_TRACE(path);
        QueltClientConfig c = load(path);
        EXPECT_EQ(c.api_url, default_api_url());
        EXPECT_EQ(c.timeout_seconds, 9u);
    }
}

TEST_F(Config, EnvOverridesFileKeyByKey) {
    write(work_ / "quelt.toml", "timeout_seconds = 60\nauth_token = \"from-file\"\n");
    setenv("QUELT_API_TIMEOUT_SECONDS", "30", 1);
    QueltClientConfig c = load();
    EXPECT_EQ(c.timeout_seconds, 30u);
    EXPECT_EQ(c.auth_token, "from-file");
}

TEST_F(Config, EnvPrefixIsCaseInsensitiveAndLastNameInByteOrderWins) {
    setenv("quelt_api_auth_token", "lower", 1);
    EXPECT_EQ(load().auth_token, "lower");
    setenv("Quelt_Api_Auth_Token", "mixed", 1);
    setenv("QUELT_API_AUTH_TOKEN", "upper", 1);
    EXPECT_EQ(load().auth_token, "lower");  // "quelt..." sorts after "Quelt..." and "QUELT..."
}

TEST_F(Config, EnvValueSyntax) {
    struct Case {
        const char* variable;
        const char* value;
        std::optional<std::string> QueltClientConfig::*field;  // nullptr: oauth_scopes
        std::variant<std::string, Strings> expected;
    };
    // A bracketed value is a list whose items may be bare, single- or double-quoted, with quotes
    // protecting commas; a quoted scalar loses its quotes, and anything else, even 007 or true,
    // stays literal text.
    const Case cases[] = {
        {"QUELT_API_OAUTH_SCOPES", "[read, write]", nullptr, Strings{"read", "write"}},
        {"QUELT_API_OAUTH_SCOPES", "[ 'a, b' ,\"c\",d ]", nullptr, Strings{"a, b", "c", "d"}},
        {"QUELT_API_OAUTH_SCOPES", "[]", nullptr, Strings{}},
        {"QUELT_API_OAUTH_CLIENT_ID", "\"quoted\"", &QueltClientConfig::oauth_client_id, "quoted"},
        {"QUELT_API_OAUTH_CLIENT_ID", "'single'", &QueltClientConfig::oauth_client_id, "single"},
        {"QUELT_API_OAUTH_CLIENT_ID", "007", &QueltClientConfig::oauth_client_id, "007"},
        {"QUELT_API_OAUTH_CLIENT_ID", "true", &QueltClientConfig::oauth_client_id, "true"},
        {"QUELT_API_OAUTH_CLIENT_ID", "plain text", &QueltClientConfig::oauth_client_id, "plain text"},
        {"QUELT_API_OAUTH_CLIENT_ID", "", &QueltClientConfig::oauth_client_id, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // Each case starts with no QUELT_API_ variables, so earlier cases cannot leak into it.
        clear_quelt_env();
        setenv(c.variable, c.value, 1);
        QueltClientConfig config = load();
        if (c.field) {
            EXPECT_EQ(config.*c.field, std::get<std::string>(c.expected));
        } else {
            EXPECT_EQ(config.oauth_scopes, std::get<Strings>(c.expected));
        }
    }
}

TEST_F(Config, WrongTypesNameKeyAndSource) {
    struct Case {
        const char* toml;      // written to quelt.toml when not null
        const char* variable;  // set to `value` when not null
        const char* value;
        const char* key;
    };
    // From variables: a non-number, a number too large, a list for a scalar and a scalar for a
    // list; from the file: a string, negative or fractional timeout, wrong scalar types, and
    // string, mixed or table scopes.
    const Case cases[] = {
        {nullptr, "QUELT_API_TIMEOUT_SECONDS", "abc", "timeout_seconds"},
        {nullptr, "QUELT_API_TIMEOUT_SECONDS", "99999999999999999999999", "timeout_seconds"},
        {nullptr, "QUELT_API_TIMEOUT_SECONDS", "[1]", "timeout_seconds"},
        {nullptr, "QUELT_API_OAUTH_SCOPES", "read", "oauth_scopes"},
        {nullptr, "QUELT_API_API_URL", "[a]", "api_url"},
        {"timeout_seconds = \"60\"", nullptr, nullptr, "timeout_seconds"},
        {"timeout_seconds = -1", nullptr, nullptr, "timeout_seconds"},
        {"timeout_seconds = 1.5", nullptr, nullptr, "timeout_seconds"},
        {"api_url = 5", nullptr, nullptr, "api_url"},
        {"oauth_client_id = true", nullptr, nullptr, "oauth_client_id"},
        {"oauth_scopes = \"read\"", nullptr, nullptr, "oauth_scopes"},
        {"oauth_scopes = [\"read\", 1]", nullptr, nullptr, "oauth_scopes"},
        {"oauth_scopes = { a = \"b\" }", nullptr, nullptr, "oauth_scopes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml ? c.toml : c.variable);
        clear_quelt_env();
        fs::remove(work_ / "quelt.toml");
        if (c.toml) write(work_ / "quelt.toml", std::string(c.toml) + "\n");
        if (c.variable) setenv(c.variable, c.value, 1);
        std::string error = load_error();
        // The key must appear in double quotes, and the source as "file <path>" or "environment
        // variable <name>".
        EXPECT_NE(error.find("\"" + std::string(c.key) + "\""), std::string::npos) << error;
        std::string source =
            c.toml ? "file " + (work_ / "quelt.toml").string() : "environment variable " + std::string(c.variable);
        EXPECT_NE(error.find(source), std::string::npos) << error;
    }
}

TEST_F(Config, SecretValuesNeverAppearInErrors) {
    struct Case {
        const char* toml;
        const char* variable;
        const char* value;
    };
    // Each case gives a secret key a value of the wrong type, in the file or in a variable; the
    // error must not echo that value.
    const Case cases[] = {
        {"auth_token = 8675309", nullptr, nullptr},
        {"oauth_client_secret = [\"8675309\"]", nullptr, nullptr},
        {nullptr, "QUELT_API_AUTH_TOKEN", "[8675309]"},
        {nullptr, "QUELT_API_OAUTH_CLIENT_SECRET", "['8675309']"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml ? c.toml : c.variable);
        clear_quelt_env();
        fs::remove(work_ / "quelt.toml");
        if (c.toml) write(work_ / "quelt.toml", std::string(c.toml) + "\n");
        if (c.variable) setenv(c.variable, c.value, 1);
        std::string error = load_error();
        EXPECT_EQ(error.find("8675309"), std::string::npos) << error;
    }
}

// libcurl and the header list take C strings: a NUL byte would cut a value
// short (an API URL would lose its path), so the loader refuses it.
TEST_F(Config, NulBytesInTextAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"api_url", "api_url = \"http://h:1/v1\\u0000tail\""},
        {"api_url", "api_url = \"\\u0000\""},
        {"oauth_token_endpoint", "oauth_token_endpoint = \"http://h:1/t\\u0000/x\""},
        {"oauth_scopes", "oauth_scopes = [\"read\", \"wr\\u0000ite\"]"},
        {"auth_token", "auth_token = \"86753\\u000009\""},
    };
    for (const auto& [key, toml] : cases) {
        SCOPED_TRACE(toml);
        write(work_ / "quelt.toml", std::string(toml) + "\n");
        EXPECT_EQ(load_error(), "invalid value for key \"" + std::string(key) + "\" in file " +
                                    (work_ / "quelt.toml").string() + ": contains a NUL byte");
    }
}

TEST_F(Config, InvalidTomlNamesFileAndPosition) {
    write(work_ / "quelt.toml", "api_url = \"ok\"\ntimeout_seconds = = 3\n");
    std::string error = load_error();
    EXPECT_NE(error.find((work_ / "quelt.toml").string()), std::string::npos) << error;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST_F(Config, NestedAndUnknownKeysAreIgnored) {
    write(work_ / "quelt.toml", R"(
unknown = 1
[server]
api_url = "https://nested.example"
timeout_seconds = "not a number"
)");
    // Keys with a dot, an unknown key and the bare prefix are ignored without error, as are the
    // file's top-level unknown key and everything under [server], even a timeout that would not
    // parse.
    setenv("QUELT_API_FOO.BAR", "x", 1);
    setenv("QUELT_API_AUTH_TOKEN.INNER", "x", 1);
    setenv("QUELT_API_UNKNOWN", "[1, 2]", 1);
    setenv("QUELT_API_", "x", 1);
    QueltClientConfig c = load();
    EXPECT_EQ(c.api_url, default_api_url());
    EXPECT_EQ(c.timeout_seconds, 120u);
    EXPECT_FALSE(c.auth_token);
}

}  // namespace
}  // namespace quelt::remote
