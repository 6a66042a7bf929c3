/*
 * Tests find_trust_store, which picks a CA bundle file and a certificate directory. Each case
 * builds a scratch tree under a fresh temporary directory and passes that directory as the root
 * for the candidate paths. The result is compared with expected paths in which "@" becomes the
 * root. The cases expect a non-empty SSL_CERT_FILE or SSL_CERT_DIR value to be returned as given,
 * even when nothing exists there. Otherwise the first candidate in list order that exists, after
 * following links, as a regular file or a directory wins, and an empty string means none was
 * found. The last test compares default_trust_candidates with libcurl's compiled-in locations.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/trust_store.hpp"

namespace quelt::remote {
namespace {

namespace fs = std::filesystem;

// One entry of a scratch file tree: a file, a directory or a symbolic link
// (to `target`, relative to the tree's root; the target may be missing).
struct Entry {
    enum Kind { File, Dir, Link } kind;
    std::string path;
    std::string target = {};
};

struct Case {
    const char* name;
    std::vector<Entry> tree;
    // An empty string is passed through as-is; the EmptyVariablesCountAsUnset case expects it to
    // act like nullptr.
    const char* cert_file;  // SSL_CERT_FILE, nullptr when unset
    const char* cert_dir;   // SSL_CERT_DIR
    std::string file;       // expected; a leading "@" stands for the tree's root
    std::string dir;
};

// The empty candidates come first: they must never match the root itself.
const TrustCandidates kCandidates{{"", "/a/bundle.crt", "/b/bundle.pem", "/c/cert.pem"}, {"", "/a/certs", "/b/hash"}};

// Every tree path and link target is relative to the scratch root.
const Case kCases[] = {
    {"NothingFound", {}, nullptr, nullptr, "", ""},
    {"FirstExistingFileWins",
     {{Entry::File, "/b/bundle.pem"}, {Entry::File, "/c/cert.pem"}},
     nullptr,
     nullptr,
     "@/b/bundle.pem",
     ""},
    {"CandidateOrderNotTreeOrder",
     {{Entry::File, "/c/cert.pem"}, {Entry::File, "/a/bundle.crt"}, {Entry::Dir, "/b/hash"}, {Entry::Dir, "/a/certs"}},
     nullptr,
     nullptr,
     "@/a/bundle.crt",
     "@/a/certs"},
    {"DirectoryIsNoBundle",
     {{Entry::Dir, "/a/bundle.crt"}, {Entry::File, "/c/cert.pem"}},
     nullptr,
     nullptr,
     "@/c/cert.pem",
     ""},
    {"FileIsNoDirectory", {{Entry::File, "/a/certs"}, {Entry::Dir, "/b/hash"}}, nullptr, nullptr, "", "@/b/hash"},
    {"LinksAreFollowedDanglingOnesSkipped",
     {{Entry::Link, "/a/bundle.crt", "/gone.pem"},
      {Entry::File, "/real/ca.pem"},
      {Entry::Link, "/b/bundle.pem", "/real/ca.pem"},
      {Entry::Link, "/a/certs", "/real"}},
     nullptr,
     nullptr,
     "@/b/bundle.pem",
     "@/a/certs"},
    {"CertFileVariableWinsEvenIfMissing",
     {{Entry::File, "/a/bundle.crt"}, {Entry::Dir, "/a/certs"}},
     "/elsewhere/ca.pem",
     nullptr,
     "/elsewhere/ca.pem",
     "@/a/certs"},
    {"CertDirVariableWinsFileStillSearched",
     {{Entry::File, "/c/cert.pem"}, {Entry::Dir, "/a/certs"}},
     nullptr,
     "/elsewhere/certs",
     "@/c/cert.pem",
     "/elsewhere/certs"},
    {"EmptyVariablesCountAsUnset",
     {{Entry::File, "/a/bundle.crt"}, {Entry::Dir, "/b/hash"}},
     "",
     "",
     "@/a/bundle.crt",
     "@/b/hash"},
};

class TrustStoreSearch : public ::testing::TestWithParam<Case> {
protected:
    TrustStoreSearch() {
        std::string pattern = (fs::temp_directory_path() / "quelt-trust-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern then holds the
        // created directory's name.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    // std::filesystem::remove_all deletes symbolic links themselves, not what they point to.
    ~TrustStoreSearch() override { fs::remove_all(root_); }

    void build(const std::vector<Entry>& tree) const {
        for (const Entry& e : tree) {
            // Joined as strings because e.path starts with "/", and operator/ with an absolute
            // path would discard root_.
            fs::path path = root_.string() + e.path;
            fs::create_directories(path.parent_path());
            switch (e.kind) {
                case Entry::File: std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n"; break;
                case Entry::Dir: fs::create_directories(path); break;
                // The target is also under the root and need not exist, which gives a dangling
                // link.
                case Entry::Link: fs::create_symlink(root_.string() + e.target, path); break;
            }
        }
    }

    std::string expected(const std::string& text) const {
        // Values without "@", such as "/elsewhere/ca.pem" or "", are compared as written.
        return text.starts_with('@') ? root_.string() + text.substr(1) : text;
    }

    fs::path root_;
};

TEST_P(TrustStoreSearch, FindsTheTrustStore) {
    const Case& c = GetParam();
    build(c.tree);
    TrustStore store = find_trust_store(c.cert_file, c.cert_dir, kCandidates, root_.string());
    EXPECT_EQ(store.file, expected(c.file));
    EXPECT_EQ(store.dir, expected(c.dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustStoreSearch, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// With the system's own libcurl, its compiled-in locations are tried first, so
// naming the trust store explicitly changes nothing there.
TEST(DefaultTrustCandidates, StartWithLibcurlsOwnDefaults) {
    // cainfo and capath are null when libcurl was built without default locations, hence the
    // checks below.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const TrustCandidates& candidates = default_trust_candidates();
    ASSERT_FALSE(candidates.files.empty());
    ASSERT_FALSE(candidates.dirs.empty());
    if (info->cainfo) {
        EXPECT_EQ(candidates.files.front(), info->cainfo);
    }
    if (info->capath) {
        EXPECT_EQ(candidates.dirs.front(), info->capath);
    }
    // This fixed bundle path is expected among the file candidates in any case.
    EXPECT_NE(std::find(candidates.files.begin(), candidates.files.end(), "/etc/pki/tls/certs/ca-bundle.crt"),
              candidates.files.end());
}

}  // namespace
}  // namespace quelt::remote
