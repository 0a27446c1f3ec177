// libcurl, loaded the first time live clouds are fetched. Clouds are off
// unless asked for, and a server that never fetches them should not carry
// libcurl's TLS, directory and protocol libraries in every session: they
// cost more memory than the maps they would fetch.
#pragma once

#include <curl/curl.h>

#include <string>

namespace lumara {

struct CurlLib {
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

// The library, loaded and set up once; null with *why set when it is
// missing or does not start (each later call gives the same answer).
const CurlLib *curl_lib(std::string *why);

} // namespace lumara
