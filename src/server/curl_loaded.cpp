/*
 * Opens libcurl with dlopen at the first request for it and keeps the entry points found there.
 * curl_lib() runs load() under a once flag; load() opens the library, has find() look up each
 * pointer by name, and runs the global start last. The outcome, good or bad, stays in one static
 * Loaded for the life of the process, so a failure is not tried again and each caller gets the
 * same reason.
 */
#include "curl_loaded.h"

#include <dlfcn.h>

#include <mutex>

namespace lumara {

namespace {

struct Loaded {
    CurlLib lib{};
    bool ok = false;
    std::string why;
};

// F comes from the pointer passed in, so dlsym's untyped result takes the signature declared
// there. load() chains these calls with ||, which ends the search at the first missing name and
// leaves that name in why.
template <typename F> bool find(void *handle, const char *name, F *out, std::string *why)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out)
        *why = std::string("libcurl has no ") + name;
    return *out != nullptr;
}

void load(Loaded *l)
{
    // The soname both Debian 12's libcurl4 and Debian 13's libcurl4t64 ship.
    void *handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *e = dlerror();
        l->why = std::string("cannot load libcurl.so.4") + (e ? std::string(": ") + e : std::string());
        return;
    }
    CURLcode (*global_init)(long) = nullptr;
    CurlLib &c = l->lib;
    if (!find(handle, "curl_global_init", &global_init, &l->why) || !find(handle, "curl_easy_init", &c.easy_init, &l->why) ||
        !find(handle, "curl_easy_setopt", &c.easy_setopt, &l->why) ||
        !find(handle, "curl_easy_perform", &c.easy_perform, &l->why) ||
        !find(handle, "curl_easy_getinfo", &c.easy_getinfo, &l->why) ||
        !find(handle, "curl_easy_cleanup", &c.easy_cleanup, &l->why) ||
        !find(handle, "curl_easy_strerror", &c.easy_strerror, &l->why) ||
        !find(handle, "curl_slist_append", &c.slist_append, &l->why) ||
        !find(handle, "curl_slist_free_all", &c.slist_free_all, &l->why))
        return;
    // Only the cloud worker's thread ever uses libcurl, and it starts it
    // here, once, before its first transfer.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l->why = "the HTTP client did not start";
        return;
    }
    l->ok = true;
}

} // namespace

const CurlLib *curl_lib(std::string *why)
{
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, load, &loaded);
    if (!loaded.ok) {
        *why = loaded.why;
        return nullptr;
    }
    return &loaded.lib;
}

} // namespace lumara
