// libcurl's functions, loaded on first use and shared by every HTTP client of the process.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orinth {

// libcurl is loaded on the first exchange, not linked: its dependency tree (TLS, Kerberos, LDAP,
// ...) costs ~25 ms of relocation at every process start, which a one-shot `orinth run` and a
// one-node execution would pay for healing they almost never need.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// The loaded library (kept for the life of the process, initialised once), or null with why it is
// missing in `error`.
const CurlApi* curl_api(std::string& error);

}  // namespace orinth
