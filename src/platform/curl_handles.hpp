// Owning handles for libcurl's easy and multi handles and header lists, each released with the matching
// libcurl call. Header only: the modules that include it link libcurl themselves.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace nembra::platform {

struct CurlEasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlListFree>;

// Appends one line to a header or resolve list; false (the list unchanged) when libcurl cannot.
inline bool append(CurlListPtr& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

} // namespace nembra::platform
