// Where the CA certificates that verify TLS peers are found.
//
// A libcurl built on one distribution knows only that distribution's CA
// bundle path; the module may run on another one (a wheel carries its own
// libcurl).  So every request names the trust anchors explicitly: the
// SSL_CERT_FILE / SSL_CERT_DIR variables when set, otherwise the first
// location that exists among libcurl's own defaults and the usual places of
// the major Linux distributions.  Finding nothing never turns verification
// off: the peer then simply fails to verify.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::remote {

struct TrustStore {
    std::string file;  // a PEM bundle of CA certificates; empty when none
    std::string dir;   // a directory of hashed CA certificates; empty when none
};

struct TrustCandidates {
    std::vector<std::string> files;  // tried in order, the first regular file wins
    std::vector<std::string> dirs;   // tried in order, the first directory wins
};

// libcurl's built-in defaults (when it has them), then the usual locations of
// the major Linux distributions.
const TrustCandidates& default_trust_candidates();

// The trust store for one request.  `cert_file` and `cert_dir` are the values
// of SSL_CERT_FILE and SSL_CERT_DIR (null or empty when unset); each, when
// set, is used as given (a missing file then fails the request loudly rather
// than falling back), otherwise its kind is searched among `candidates`.
// Candidates are looked up below `root` (the real file system when empty),
// and the returned paths include it.
TrustStore find_trust_store(const char* cert_file, const char* cert_dir, const TrustCandidates& candidates,
                            std::string_view root = {});

}  // namespace quelt::remote
