#include "net/curl_shim.hpp"

#include <dlfcn.h>

#include <mutex>

#include "platform.hpp"

static_assert(LIBCURL_VERSION_NUM >= quarn::net::kCurlMinVersion, "curl.h is older than the options we use");

namespace quarn::net {
namespace {

constexpr const char* kPrefix = "cannot load libcurl: ";

std::string loader_reason(const char* fallback) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : std::string(fallback);
}

template <class F>
bool bind(void* h, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(h, name));
    return fn != nullptr;
}

}  // namespace

std::optional<std::string> curl_too_old(unsigned version_num, const char* version) {
    if (version_num >= kCurlMinVersion) return std::nullopt;
    return std::string(kPrefix) + "version " + (version != nullptr ? version : "(unknown)") + " is older than " +
           kCurlMinVersionText;
}

std::expected<CurlApi, std::string> load_curl(std::span<const char* const> names) {
    void* h = nullptr;
    std::string first_reason = "no library name to try";
    for (const char* name : names) {
        // Lazily: binding every function of its two dozen dependencies now, most of which a
        // request never calls, costs each command about a sixth of its instructions (measured).
        // The functions we call are looked up below.
        h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
        if (h != nullptr) break;
        // The most wanted name's reason is the one worth showing.
        if (name == names.front()) first_reason = loader_reason(name);
    }
    if (h == nullptr) return std::unexpected(kPrefix + first_reason);

    CurlApi c;
    (void)dlerror();
    const bool bound =
        bind(h, c.version_info, "curl_version_info") && bind(h, c.global_init, "curl_global_init") &&
        bind(h, c.easy_init, "curl_easy_init") && bind(h, c.easy_cleanup, "curl_easy_cleanup") &&
        bind(h, c.easy_reset, "curl_easy_reset") && bind(h, c.easy_perform, "curl_easy_perform") &&
        bind(h, c.easy_setopt, "curl_easy_setopt") && bind(h, c.easy_getinfo, "curl_easy_getinfo") &&
        bind(h, c.easy_strerror, "curl_easy_strerror") && bind(h, c.free, "curl_free") &&
        bind(h, c.slist_append, "curl_slist_append") && bind(h, c.slist_free_all, "curl_slist_free_all") &&
        bind(h, c.url, "curl_url") && bind(h, c.url_cleanup, "curl_url_cleanup") &&
        bind(h, c.url_get, "curl_url_get") && bind(h, c.url_set, "curl_url_set");
    if (!bound) {
        std::string why = kPrefix + loader_reason("a libcurl function is missing");
        dlclose(h);
        return std::unexpected(std::move(why));
    }
    const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
    if (info == nullptr) {
        dlclose(h);
        return std::unexpected(std::string(kPrefix) + "it reports no version");
    }
    if (auto old = curl_too_old(info->version_num, info->version)) {
        dlclose(h);
        return std::unexpected(std::move(*old));
    }
    // Stays loaded for the life of the process.
    return c;
}

std::expected<const CurlApi*, std::string> curl_api() {
    static std::expected<CurlApi, std::string> loaded = std::unexpected(std::string());
    static std::once_flag once;
    std::call_once(once, [] {
        const char* const* names = platform::curl_library_names();
        std::size_t n = 0;
        while (names[n] != nullptr) ++n;
        loaded = load_curl(std::span(names, n));
        // Initialises the TLS library too, which most commands (help, completions, local files) never need.
        if (loaded) {
            if (const CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
                loaded = std::unexpected(std::string(kPrefix) + loaded->easy_strerror(rc));
            }
        }
    });
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace quarn::net
