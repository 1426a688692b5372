// libcurl is loaded on the first request, not at process start: with its dozens of
// dependent libraries it would otherwise dominate the start-up of every command.
// These definitions stand in for the library's entry points and forward to it.
// Our definitions of the variadic entry points would collide with the type-checking macros.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "platform.hpp"

namespace {

// The handle argument of curl_url_get became const in later releases.
#if LIBCURL_VERSION_NUM >= 0x080000
using UrlGetHandle = const CURLU*;
#else
using UrlGetHandle = CURLU*;
#endif

struct Curl {
    void* handle = nullptr;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    void (*free_)(void*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_get)(UrlGetHandle, CURLUPart, char**, unsigned int) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    bool ok = false;
};

template <class F>
bool bind(void* h, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(h, name));
    return fn != nullptr;
}

const Curl& curl() {
    static Curl c;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* const* name = quarn::platform::curl_library_names(); *name && !c.handle; ++name)
            c.handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
        if (!c.handle) return;
        void* h = c.handle;
        c.ok = bind(h, c.global_init, "curl_global_init") && bind(h, c.easy_init, "curl_easy_init") &&
               bind(h, c.easy_cleanup, "curl_easy_cleanup") && bind(h, c.easy_reset, "curl_easy_reset") &&
               bind(h, c.easy_perform, "curl_easy_perform") && bind(h, c.easy_setopt, "curl_easy_setopt") &&
               bind(h, c.easy_getinfo, "curl_easy_getinfo") && bind(h, c.easy_strerror, "curl_easy_strerror") &&
               bind(h, c.free_, "curl_free") && bind(h, c.slist_append, "curl_slist_append") &&
               bind(h, c.slist_free_all, "curl_slist_free_all") && bind(h, c.url, "curl_url") &&
               bind(h, c.url_cleanup, "curl_url_cleanup") && bind(h, c.url_get, "curl_url_get") &&
               bind(h, c.url_set, "curl_url_set");
    });
    return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
    if (h && curl().ok) curl().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
    if (h && curl().ok) curl().easy_reset(h);
}

CURLcode curl_easy_perform(CURL* h) { return curl().ok ? curl().easy_perform(h) : CURLE_FAILED_INIT; }

// The one argument after the option has the type that the option's number range names.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
    if (!curl().ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, opt);
    CURLcode rc;
    if (opt < CURLOPTTYPE_OBJECTPOINT) {
        long v = va_arg(ap, long);
        rc = curl().easy_setopt(h, opt, v);
    } else if (opt < CURLOPTTYPE_OFF_T) {
        // Object and function pointers share one representation on every supported target.
        void* v = va_arg(ap, void*);
        rc = curl().easy_setopt(h, opt, v);
    } else if (opt < CURLOPTTYPE_BLOB) {
        curl_off_t v = va_arg(ap, curl_off_t);
        rc = curl().easy_setopt(h, opt, v);
    } else {
        void* v = va_arg(ap, void*);
        rc = curl().easy_setopt(h, opt, v);
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    if (!curl().ok) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return curl().easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().ok ? curl().easy_strerror(code) : "the HTTP library (libcurl) could not be loaded";
}

void curl_free(void* p) {
    if (p && curl().ok) curl().free_(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
    return curl().ok ? curl().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list && curl().ok) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().ok ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
    if (u && curl().ok) curl().url_cleanup(u);
}

CURLUcode curl_url_get(UrlGetHandle u, CURLUPart what, char** part, unsigned int flags) {
    return curl().ok ? curl().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return curl().ok ? curl().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
