#include "remote/http_client.hpp"

#include <curl/curl.h>

#include "core/huge_pages.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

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

constexpr std::string_view kEndedInHeaders = "the answer ended inside its headers";
constexpr std::string_view kEndedBeforeLength = "the answer ended before its announced length";

// libcurl builds the request line, the headers and a body under this size in
// one buffer bounded by kMaxRequestHead.
constexpr std::size_t kBodySentWithHead = std::size_t{64} * 1024;
// Covers the header lines libcurl adds itself (Host beyond the URL's share,
// Accept-Encoding, Content-Length, the blank line).
constexpr std::size_t kCurlHeadLines = 512;

// At most the size of the head libcurl builds for this request: the request
// line and Host header together hold at most the URL.
std::size_t request_head_size(const std::string& url, const std::vector<HttpHeader>& headers, std::string_view body) {
    std::size_t size = url.size() + kCurlHeadLines;
    for (const auto& header : headers) size += header.name.size() + header.value.size() + 4;
    if (body.size() < kBodySentWithHead) size += body.size();
    return size;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// A Content-Length of digits beyond the 63 bits libcurl reads: it then takes
// the answer as ending with the connection, though it announced more.
bool length_beyond_curl(std::string_view value) {
    value = trim_blanks(value);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    constexpr std::string_view kMax = "9223372036854775807";
    return value.size() > kMax.size() || (value.size() == kMax.size() && value > kMax);
}

// The answer as it arrives, and what the callbacks learn about it.
struct Transfer {
    CURL* handle;
    std::string& body;
    std::uint64_t limit;
    bool headers_complete = false;    // the latest header block ended with its blank line
    bool length_beyond_curl = false;  // ... announced a Content-Length libcurl cannot read
    bool chunked = false;             // ... framed the body in chunks, whatever its Content-Length
    Status refused;                   // why a callback stopped the transfer
};

// Called with each whole header line of every answer (1xx, redirects, the
// final one), its status line first and a blank line last; chunked trailers
// follow the body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        transfer.headers_complete = false;
        transfer.length_beyond_curl = false;
        transfer.chunked = false;
    } else if (line == "\r\n" || line == "\n") {
        transfer.headers_complete = true;
    } else if (std::size_t colon = line.find(':'); !transfer.headers_complete && colon != std::string_view::npos) {
        std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
        if (name == "content-length") transfer.length_beyond_curl = length_beyond_curl(line.substr(colon + 1));
        if (name == "transfer-encoding") transfer.chunked = true;
    }
    return n;
}

// Called with the decoded body, piece by piece.  Returning less than `n`
// stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string& body = transfer.body;
    std::size_t n = size * count;
    if (n > transfer.limit - body.size()) {
        transfer.refused = Error{"the answer exceeds " + std::to_string(transfer.limit) + " bytes"};
        return 0;
    }
    try {
        if (body.empty()) {
            // Size the buffer once from Content-Length, when the server sent one.
            curl_off_t length = -1;
            if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0 && length < (curl_off_t{1} << 40)) {
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, transfer.limit)) + 64);
                prefer_huge_pages(body.data(), body.capacity());
            }
        }
        body.append(data, n);
    } catch (const std::bad_alloc&) {
        transfer.refused = Error{"out of memory while reading the answer"};
        return 0;
    } catch (const std::length_error&) {
        transfer.refused = Error{"out of memory while reading the answer"};
        return 0;
    }
    return n;
}

long timeout_ms(std::uint64_t seconds) {
    // curl reads 0 as "no timeout"; a zero timeout means no time at all.
    return seconds == 0 ? 1 : seconds > 1'000'000'000u ? 0 : static_cast<long>(seconds * 1000);
}

// How libcurl reports a request head or a response header line beyond its
// fixed limits: "Out of memory" with no further text up to 8.5, its own code
// from 8.6 on.
bool beyond_fixed_limit(CURLcode rc) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (rc == CURLE_TOO_LARGE) return true;
#endif
    return rc == CURLE_OUT_OF_MEMORY;
}

HttpFailure refusal(std::string_view message) { return HttpFailure{std::string(message)}; }

// Whether a finished transfer gave a usable answer: fails with why not (a
// transport failure, an answer cut short, a limit of this client's).
Result<void, HttpFailure> check_transfer(CURL* h, CURLcode rc, const char* error_text, const Transfer& transfer,
                                         const TrustStore& trust) {
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // libcurl accepts an answer closed after its status line or a header.
        if (!transfer.headers_complete) return refusal(kEndedInHeaders);
        bool bodyless = status == 204 || status == 304;
        if (transfer.length_beyond_curl && !transfer.chunked && !bodyless) return refusal(kEndedBeforeLength);
        return {};
    }
    if (!transfer.refused) return refusal(transfer.refused.error());
    std::string detail = error_text;
    if (rc == CURLE_PARTIAL_FILE) {
        // Also reported for a close inside the headers once a Content-Length was among them.
        if (!transfer.headers_complete) return refusal(kEndedInHeaders);
        return refusal(std::string(kEndedBeforeLength) + (detail.empty() ? "" : ": " + detail));
    }
    if (beyond_fixed_limit(rc)) {
        long sent = 0, redirects = 0;
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        if (sent == 0) return refusal("the request head exceeds " + std::to_string(kMaxRequestHead) + " bytes");
        if (!transfer.headers_complete || redirects > 0) {
            return refusal("a response header line exceeds " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
        }
    }
    std::string message = curl_easy_strerror(rc);
    if (!detail.empty() && detail != message) message += ": " + detail;
    if (rc == CURLE_PEER_FAILED_VERIFICATION && trust.file.empty() && trust.dir.empty()) {
        message += " (no CA certificates found on this system; set SSL_CERT_FILE or SSL_CERT_DIR)";
    }
    return HttpFailure{std::move(message), true};
}

// Redirects, content decoding and the callbacks that read the answer.
void set_transfer_options(CURL* h, Transfer& transfer, char* error_text) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Large answers arrive in fewer, bigger pieces.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
}

void set_tls_options(CURL* h, const TrustStore& trust) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
}

// Runs the transfer of `h` on this thread.  It goes through a multi handle of
// its own rather than curl_easy_perform, so that the thread wakes at least
// every kCancelPollInterval, whatever the transfer is waiting for, and can
// ask `cancel`.  Removing the handle mid-transfer closes its connection.
struct Performed {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    Status failure;  // the multi interface's own
};

Performed perform(CURL* h, const CancelCheck& cancel) {
    CURLM* multi = curl_multi_init();
    if (!multi) return {CURLE_OK, false, Error{"could not create a request handle"}};
    if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
        curl_multi_cleanup(multi);
        return {CURLE_OK, false, Error{curl_multi_strerror(mc)}};
    }
    struct Detach {
        CURLM* multi;
        CURL* h;
        ~Detach() {
            curl_multi_remove_handle(multi, h);
            curl_multi_cleanup(multi);
        }
    } detach{multi, h};
    // Asked once per interval, however often the transfer wakes the thread.
    using Clock = std::chrono::steady_clock;
    auto next_check = Clock::now() + kCancelPollInterval;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            return {CURLE_OK, false, Error{curl_multi_strerror(mc)}};
        }
        if (running == 0) break;
        auto until_check = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now());
        int wait_ms = static_cast<int>(std::clamp<std::int64_t>(until_check.count(), 1, kCancelPollInterval.count()));
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
            return {CURLE_OK, false, Error{curl_multi_strerror(mc)}};
        }
        if (cancel && Clock::now() >= next_check) {
            if (cancel()) return {CURLE_ABORTED_BY_CALLBACK, true};
            next_check = Clock::now() + kCancelPollInterval;
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) return {message->data.result};
    }
    return {CURLE_OK, false, Error{"the transfer ended without a result"}};
}

}  // namespace

Result<std::uint64_t> max_response_bytes() {
    const char* text = std::getenv(kMaxResponseVariable);
    if (!text) return kDefaultMaxResponseBytes;
    std::string_view value(text);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Error{std::string(kMaxResponseVariable) + " must be a whole number of bytes, not \"" + text + "\""};
    }
    std::uint64_t limit = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return limit;
}

std::string header_line(const HttpHeader& header) {
    if (trim_blanks(header.value).empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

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

Result<HttpResponse, HttpFailure> HttpClient::post(const std::string& url, const std::vector<HttpHeader>& headers,
                                                   std::string_view body, std::optional<std::uint64_t> timeout_seconds,
                                                   const CancelCheck& cancel) const {
    // libcurl takes the URL as C text: a NUL byte would cut it short.
    if (url.find('\0') != std::string::npos) return refusal("URL contains a NUL byte");
    auto limit = max_response_bytes();
    if (!limit.ok()) return refusal(limit.error());
    if (request_head_size(url, headers, body) > kMaxRequestHead) {
        return refusal("the request head exceeds " + std::to_string(kMaxRequestHead) + " bytes");
    }

    CURL* h = pool_->take();
    if (!h) return refusal("could not create a request handle");
    struct GiveBack {
        Pool& pool;
        CURL* h;
        ~GiveBack() { pool.give_back(h); }
    } give_back{*pool_, h};

    CurlSlist header_list;
    // No "Expect: 100-continue" round trip before large bodies.
    if (!header_list.append("Expect:")) return refusal("out of memory");
    for (const auto& header : headers) {
        if (!header_list.append(header_line(header))) return refusal("out of memory");
    }

    HttpResponse response;
    Transfer transfer{h, response.body, limit.value()};
    char error_text[CURL_ERROR_SIZE] = {0};
    // Named on every request: the defaults compiled into libcurl may not exist here.
    TrustStore trust =
        find_trust_store(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), default_trust_candidates());

    curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(timeout_seconds.value_or(timeout_seconds_)));
    set_transfer_options(h, transfer, error_text);
    set_tls_options(h, trust);

    Performed performed = perform(h, cancel);
    if (performed.cancelled) return HttpFailure{std::string(kCancelledMessage), false, true};
    if (!performed.failure) return refusal(performed.failure.error());
    CURLcode rc = performed.code;
    if (auto usable = check_transfer(h, rc, error_text, transfer, trust); !usable) return std::move(usable.failure());
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
        response.content_type = content_type;
    }
    return response;
}

Status check_header_value(std::string_view value) {
    for (unsigned char c : value) {
        // Visible ASCII, space, tab and obs-text; never CR, LF, NUL or other controls.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Error{"failed to parse header value"};
    }
    return {};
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
