#include "remote/http_client.hpp"

#include <curl/curl.h>

#include "core/huge_pages.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "remote/trust_store.hpp"

namespace quelt::remote {

namespace {

void global_init_once() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)code;
}

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<std::pair<CURL*, std::string*>*>(user);
    std::string& body = *response->second;
    std::size_t n = size * count;
    if (body.empty()) {
        // Size the buffer once from Content-Length, when the server sent one.
        curl_off_t length = -1;
        if (curl_easy_getinfo(response->first, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && length < (curl_off_t{1} << 40)) {
            try {
                body.reserve(static_cast<std::size_t>(length) + 64);
            } catch (...) {
                return 0;  // aborts the transfer: out of memory
            }
            prefer_huge_pages(body.data(), body.capacity());
        }
    }
    try {
        body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

}  // namespace

// The connection pool: a share handle (guarded by one mutex per kind of
// shared data) and idle easy handles kept for reuse.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_lock;
    std::vector<CURL*> idle;

    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }

    CURL* take() {
        {
            std::lock_guard guard(idle_lock);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        curl_easy_reset(h);
        std::lock_guard guard(idle_lock);
        if (idle.size() < 16) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

HttpClient::HttpClient(std::uint64_t timeout_seconds, std::unique_ptr<Pool> pool)
    : timeout_seconds_(timeout_seconds), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::uint64_t timeout_seconds) {
    global_init_once();
    auto pool = std::make_unique<Pool>();
    pool->share = curl_share_init();
    if (!pool->share) return Error{"could not create a connection pool"};
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
            return Error{curl_share_strerror(rc)};
        }
    }
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    return std::shared_ptr<HttpClient>(new HttpClient(timeout_seconds, std::move(pool)));
}

Result<HttpResponse> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                      std::string_view body, std::optional<std::uint64_t> timeout_seconds) const {
    CURL* h = pool_->take();
    if (!h) return Error{"could not create a request handle"};
    struct GiveBack {
        Pool& pool;
        CURL* h;
        ~GiveBack() { pool.give_back(h); }
    } give_back{*pool_, h};

    CurlSlist header_list;
    // No "Expect: 100-continue" round trip before large bodies.
    if (!header_list.append("Expect:")) return Error{"out of memory"};
    for (const auto& line : headers) {
        if (!header_list.append(line)) return Error{"out of memory"};
    }

    HttpResponse response;
    std::pair<CURL*, std::string*> sink{h, &response.body};
    char error_text[CURL_ERROR_SIZE] = {0};
    std::uint64_t seconds = timeout_seconds.value_or(timeout_seconds_);
    // curl reads 0 as "no timeout"; a zero timeout means no time at all.
    long timeout_ms = seconds == 0 ? 1 : seconds > 1'000'000'000u ? 0 : static_cast<long>(seconds * 1000);

    curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Large answers arrive in fewer, bigger pieces.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Named on every request: the defaults compiled into libcurl may not exist here.
    TrustStore trust = find_trust_store(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"),
                                        default_trust_candidates());
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string message = curl_easy_strerror(rc);
        if (error_text[0] && std::strcmp(error_text, message.c_str()) != 0) message += std::string(": ") + error_text;
        if (rc == CURLE_PEER_FAILED_VERIFICATION && trust.file.empty() && trust.dir.empty()) {
            message += " (no CA certificates found on this system; set SSL_CERT_FILE or SSL_CERT_DIR)";
        }
        return Error{std::move(message)};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
        response.content_type = content_type;
    }
    return response;
}

std::optional<std::string> header_value_error(std::string_view value) {
    for (unsigned char c : value) {
        // Visible ASCII, space, tab and obs-text; never CR, LF, NUL or other controls.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::string("failed to parse header value");
    }
    return std::nullopt;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace quelt::remote
