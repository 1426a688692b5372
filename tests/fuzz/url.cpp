// URL splitting, reference resolution and origins: the first line is a base URL, the rest a
// reference to resolve against it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    const auto newline = input.find('\n');
    const std::string_view base = input.substr(0, newline);
    const std::string_view ref = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    for (const std::string_view text : {base, ref}) {
        fuzz::check(join_uri(split_uri(text)) == text, "a reference joins back to its text", text);
        fuzz::check(percent_decode(urlencode(text)) == text, "an encoded text decodes back", text);
        fuzz::check(is_valid_utf8(urldecode(text)), "a decoded query value is UTF-8", text);
        if (const auto origin = url_origin(text)) {
            fuzz::check(url_origin(*origin) == origin, "an origin is its own origin", *origin);
            fuzz::check(split_url(text).has_value(), "a URL with an origin splits", text);
        }
        if (is_loopback_url(text)) {
            const auto parts = split_url(text);
            fuzz::check(parts && is_loopback_host(parts->host), "a loopback URL has a loopback host", text);
        }
        (void)port_number(text);
    }

    const auto resolved = resolve_url(base, ref);
    const UriParts r = split_uri(ref);
    fuzz::check(resolved.has_value() == split_uri(base).scheme.has_value(), "a base with a scheme resolves", base);
    if (!resolved) return 0;
    // A base's own path is taken as it is when the reference has none, so only a target
    // resolved once more is free of dot segments: from then on, resolving changes nothing.
    if (const auto again = resolve_url(base, *resolved))
        fuzz::check(resolve_url(base, *again) == again, "resolving an absolute URL is idempotent", *again);
    const auto base_url = split_url(base);
    if (base_url && !r.scheme && !r.authority) {
        // A reference without a scheme or authority keeps the base's authority, so its origin.
        const auto parts = split_url(*resolved);
        fuzz::check(parts.has_value(), "a URL resolved on a URL base splits", *resolved);
        fuzz::check(parts->host == base_url->host && parts->port == base_url->port &&
                        parts->userinfo == base_url->userinfo,
                    "a relative reference keeps the base's authority", *resolved);
        fuzz::check(url_origin(*resolved) == url_origin(base), "a relative reference keeps the origin", *resolved);
    }
    return 0;
}
