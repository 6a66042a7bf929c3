#include "remote/trust_store.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

namespace quelt::remote {

namespace {

// CA bundles, most widespread first.  Several distributions link one name to
// another; the first that resolves to a regular file is used.
constexpr std::string_view kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine, Void, NixOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL, CentOS, Rocky, Alma, Amazon Linux
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS (compatibility link)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE, SLES (behind the link above)
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (behind the links above)
    "/etc/ssl/cert.pem",                                  // Alpine, Arch, OpenSSL's own default
    "/etc/pki/tls/cacert.pem",                            // OpenELEC, LibreELEC
};

// Directories of certificates named by subject hash, as OpenSSL reads them.
constexpr std::string_view kHashedDirs[] = {
    "/etc/ssl/certs",                                  // Debian, Ubuntu, Alpine, Arch, openSUSE, Gentoo
    "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL 9
};

bool has_type(const std::string& path, mode_t type) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;  // follows links
}

std::string first_existing(const std::vector<std::string>& candidates, std::string_view root, mode_t type) {
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        std::string path = std::string(root) + candidate;
        if (has_type(path, type)) return path;
    }
    return {};
}

TrustCandidates make_default_candidates() {
    TrustCandidates candidates;
    // With the system's own libcurl its defaults come first, so the search
    // picks exactly what libcurl would have used anyway.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->age >= CURLVERSION_SEVENTH) {
        if (info->cainfo) candidates.files.emplace_back(info->cainfo);
        if (info->capath) candidates.dirs.emplace_back(info->capath);
    }
    candidates.files.insert(candidates.files.end(), std::begin(kBundleFiles), std::end(kBundleFiles));
    candidates.dirs.insert(candidates.dirs.end(), std::begin(kHashedDirs), std::end(kHashedDirs));
    return candidates;
}

}  // namespace

const TrustCandidates& default_trust_candidates() {
    static const TrustCandidates candidates = make_default_candidates();
    return candidates;
}

TrustStore find_trust_store(const char* cert_file, const char* cert_dir, const TrustCandidates& candidates,
                            std::string_view root) {
    TrustStore store;
    store.file = cert_file && *cert_file ? std::string(cert_file) : first_existing(candidates.files, root, S_IFREG);
    store.dir = cert_dir && *cert_dir ? std::string(cert_dir) : first_existing(candidates.dirs, root, S_IFDIR);
    return store;
}

}  // namespace quelt::remote
