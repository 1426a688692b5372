// The credential helper's `get`: our token goes to the platform registry, or to a host that
// docker's config maps to quarn, and to nothing else; a name that is not `host[:port]` is no
// registry, whatever the config maps it to. The input is the address docker
// writes on stdin, then (after a line end) the config.json text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host (and port) a URL-like address names, read strictly: an optional scheme of
// scheme characters, then everything up to the first "/", "?" or "#"; empty when that is
// not a plain host name or a bracketed IPv6 address with an optional port.
std::string strict_host(std::string_view address) {
    address = quarn::trim_ws(address);
    if (const auto sep = address.find("://"); sep != std::string_view::npos && sep > 0) {
        const std::string_view scheme = address.substr(0, sep);
        bool plain = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
        for (char c : scheme) plain = plain && scheme_char(c);
        if (plain) address.remove_prefix(sep + 3);
    }
    address = address.substr(0, address.find_first_of("/?#"));
    std::string host;
    for (char c : address) host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // An IPv6 address in brackets: hex digits, colons and dots.
    std::size_t name_end = 0;
    if (!host.empty() && host[0] == '[') {
        name_end = host.find(']');
        if (name_end == std::string::npos || name_end == 1) return {};
        for (std::size_t i = 1; i < name_end; ++i) {
            const char c = host[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return {};
        }
        ++name_end;
    } else {
        while (name_end < host.size() && host[name_end] != ':') {
            const char c = host[name_end++];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return {};
        }
        if (name_end == 0) return {};
    }
    if (name_end < host.size()) {
        if (host[name_end] != ':') return {};
        const std::string_view port = std::string_view(host).substr(name_end + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    }
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    const auto nl = input.find('\n');
    std::string address(input.substr(0, nl));
    if (!is_valid_utf8(address)) address.clear();  // as the helper reads its stdin
    const JsonValue config = nl == std::string_view::npos ? JsonValue(nullptr) : parse_json(input.substr(nl + 1));

    const std::string host = strict_host(address);
    (void)registry_host_key(address);
    if (helper_serves(address, nullptr)) {
        fuzz::check(host == kRegistryHost, "without a config, only the platform registry is served", address);
    }
    if (config.is_discarded() || !helper_serves(address, config)) return 0;
    bool allowed = host == kRegistryHost;
    if (const auto helpers = config.find("credHelpers"); !allowed && helpers != config.end() && helpers->is_object()) {
        for (const auto& [name, helper] : helpers->items()) {
            if (helper == "quarn" && !host.empty() && strict_host(name) == host) allowed = true;
        }
    }
    fuzz::check(allowed, "only a host mapped to quarn is served", address);
    return 0;
}
