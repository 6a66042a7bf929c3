#include "remote/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace quelt::remote {

Status check_absolute_url(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return Error{"out of memory"};
    if (text.find('\0') != std::string_view::npos) return Error{"URL contains a NUL byte"};
    std::string owned(text);
    // Without a scheme the text is not an absolute URL: curl would guess one.
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
    return {};
}

}  // namespace quelt::remote
