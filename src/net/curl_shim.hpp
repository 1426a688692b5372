// The libcurl entry points, opened with dlopen on first use: with its dozens of dependent
// libraries, linking it would dominate the start-up of every command.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quarn::net {

// Every type comes from curl.h, so a mismatch with the header cannot compile.
struct CurlApi {
    decltype(&curl_version_info) version_info = nullptr;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
};

// The oldest release whose options we use (CURLOPT_PROTOCOLS_STR).
inline constexpr unsigned kCurlMinVersion = 0x075500;
inline constexpr const char* kCurlMinVersionText = "7.85.0";

// The library of the platform, loaded and globally initialised once, or why it cannot be
// used: "cannot load libcurl: {reason}".
std::expected<const CurlApi*, std::string> curl_api();

// The first of `names` that opens, bound and checked for its version (not initialised).
std::expected<CurlApi, std::string> load_curl(std::span<const char* const> names);

// Why a library of this version cannot serve us, or nothing when it can.
std::optional<std::string> curl_too_old(unsigned version_num, const char* version);

}  // namespace quarn::net
