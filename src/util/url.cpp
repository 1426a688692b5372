/*
 * URL handling built on two splits: split_uri cuts any text into scheme, authority, path, query
 * and fragment, and split_authority cuts an authority into user information, host and port.
 * split_url requires a scheme and a well-formed authority, and feeds url_origin and
 * is_loopback_url. resolve_url combines a reference's parts with a base's, normalizes paths
 * through remove_dot_segments and rebuilds the text with join_uri. Percent encoding and decoding
 * work byte by byte and do not depend on the splitting.
 */
#include "util/url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

// Each byte outside the unreserved set becomes three characters, so "a b/é" (é as two bytes)
// encodes as "a%20b%2F%C3%A9".
std::string urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' is decoded only when two hex digits follow it, so "%4" at the end or "%zz" stays
        // literal; the test i + 2 < size keeps both digit reads in range.
        if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            // The two digits are skipped here, and the loop increment passes the third character.
            i += 2;
            continue;
        }
        bytes.push_back(c);
    }
    return bytes;
}

// Plus becomes space before percent decoding, so "%2B" still yields a literal '+'; decoded bytes
// that are not valid UTF-8 are repaired afterwards.
std::string urldecode(std::string_view text) {
    std::string spaced(text);
    for (auto& c : spaced)
        if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(spaced));
}

namespace {

// The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool is_scheme_char(char c, bool first) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return alpha;
    return alpha || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
    // The input is consumed from the front: each pass drops a leading dot segment or moves one
    // segment, with its leading '/', to the output, and "/.." also removes the last output
    // segment. For "/b/c/../g", out becomes "/b", then "/b/c"; "/../g" turns into "/g" and cuts
    // out back to "/b", ending as "/b/g".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Dropping two characters keeps the second '/', so "/./x" becomes "/x".
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto last = out.rfind('/');
            // The last output segment and its '/' are removed; with no '/' in the output, all of
            // it is cleared.
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A segment runs to the next '/', searched from position 1 so that its own leading '/'
            // is part of it.
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

}  // namespace

// The scheme ends at the first ':' anywhere in the text, so in "a/b:c" the '/' fails the character
// test and the result is 0; ":x" is 0 because the colon comes first.
std::size_t scheme_length(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return 0;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(text[i], i == 0)) return 0;
    return colon;
}

UriParts split_uri(std::string_view text) {
    UriParts parts;
    if (const auto n = scheme_length(text); n > 0) {
        parts.scheme = std::string(text.substr(0, n));
        text.remove_prefix(n + 1);
    }
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (const auto q = text.find('?'); q != std::string_view::npos) {
        parts.query = std::string(text.substr(q + 1));
        text = text.substr(0, q);
    }
    // An authority exists only when "//" comes next. It runs to the next '/', and the rest,
    // starting with that '/', is path.
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

std::string join_uri(const UriParts& p) {
    std::string out;
    if (p.scheme) out += *p.scheme + ":";
    if (p.authority) out += "//" + *p.authority;
    out += p.path;
    if (p.query) out += "?" + *p.query;
    if (p.fragment) out += "#" + *p.fragment;
    return out;
}

// Splitting at the last '@' lets user information contain '@': "a@b@h" gives user "a@b" and host
// "h".
Authority split_authority(std::string_view text) {
    Authority a;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        a.userinfo = std::string(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    std::size_t end = 0;
    // A bracketed host ends at ']', so colons inside an IPv6 literal are not read as the port
    // separator.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            a.host = std::string(text);
            a.well_formed = false;
            return a;
        }
        end = close + 1;
        if (end < text.size() && text[end] != ':') a.well_formed = false;
    } else {
        // Without brackets the host ends at the first ':'; find gives npos when there is none, and
        // min turns that into the full length.
        end = std::min(text.find(':'), text.size());
    }
    a.host = std::string(text.substr(0, end));
    // A port is recorded only for a well-formed authority: "h:" gives an empty port, "h" none.
    if (a.well_formed && end < text.size()) a.port = std::string(text.substr(end + 1));
    return a;
}

std::string_view host_name(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The check after each digit keeps value at most 655359 before rejection, so it cannot overflow.
// "65536" fails on its fifth digit, and leading zeros are accepted ("0080" is 80).
std::optional<unsigned> port_number(std::string_view port) {
    if (port.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

std::optional<UrlParts> split_url(std::string_view url) {
    UriParts uri = split_uri(url);
    // Relative references and texts such as "mailto:x" that have a scheme but no "//" have no
    // authority, so they are refused.
    if (!uri.scheme || !uri.authority) return std::nullopt;
    Authority a = split_authority(*uri.authority);
    if (!a.well_formed) return std::nullopt;
    return UrlParts{.scheme = std::move(*uri.scheme),
                    .userinfo = std::move(a.userinfo),
                    .host = std::move(a.host),
                    .port = std::move(a.port),
                    .path = std::move(uri.path),
                    .query = std::move(uri.query),
                    .fragment = std::move(uri.fragment)};
}

std::optional<std::string> resolve_url(std::string_view base_url, std::string_view reference) {
    const UriParts base = split_uri(base_url);
    if (!base.scheme) return std::nullopt;
    const UriParts ref = split_uri(reference);
    UriParts t;
    if (ref.scheme) {
        t = ref;
        t.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            t.authority = ref.authority;
            t.path = remove_dot_segments(ref.path);
            t.query = ref.query;
        } else {
            if (ref.path.empty()) {
                t.path = base.path;
                t.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path.starts_with("/")) {
                    t.path = remove_dot_segments(ref.path);
                } else {
                    std::string merged;
                    if (base.authority && base.path.empty()) {
                        merged = "/" + ref.path;
                    } else {
                        const auto slash = base.path.rfind('/');
                        merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
                    }
                    t.path = remove_dot_segments(merged);
                }
                t.query = ref.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    // The fragment always comes from the reference; the base's fragment is never kept.
    t.fragment = ref.fragment;
    return join_uri(t);
}

std::optional<std::string> url_origin(std::string_view url) {
    const auto parts = split_url(url);
    // The second test rejects "[]", whose host is non-empty only because of its brackets.
    if (!parts || parts->host.empty() || host_name(parts->host).empty()) return std::nullopt;
    const std::string scheme = ascii_lower(parts->scheme);
    std::string port;
    // An empty port, as in "h:", counts as no port and falls back to the scheme default.
    if (parts->port && !parts->port->empty()) {
        const auto number = port_number(*parts->port);
        if (!number) return std::nullopt;
        port = std::to_string(*number);
    } else if (scheme == "https" || scheme == "wss") {
        port = "443";
    } else if (scheme == "http" || scheme == "ws") {
        port = "80";
    } else {
        return std::nullopt;
    }
    return scheme + "://" + ascii_lower(parts->host) + ":" + port;
}

bool is_loopback_host(std::string_view host) {
    // The address reader stops at a NUL, so what follows one would go unchecked.
    if (host.find('\0') != std::string_view::npos) return false;
    // A bracketed host must close with ']' and parse as IPv6, and the address must be the loopback
    // ::1.
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return false;
        const std::string text(host_name(host));
        in6_addr a6{};
        return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    // Only the exact name localhost, in any case, matches here; "localhost." fails this test and
    // the IPv4 parse below.
    if (ascii_iequals(host, "localhost")) return true;
    const std::string text(host);
    in_addr a4{};
    // inet_pton returns 1 only when it accepts the whole text; s_addr is in network order, so
    // after ntohl the first octet is the top byte, and any 127.x.y.z passes.
    return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool is_loopback_url(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts || parts->userinfo) return false;
    if (!ascii_iequals(parts->scheme, "http") && !ascii_iequals(parts->scheme, "https")) return false;
    // An empty or out-of-range port of digits still passes; only the host is checked further.
    if (parts->port && !std::all_of(parts->port->begin(), parts->port->end(), is_digit)) return false;
    return is_loopback_host(parts->host);
}

}  // namespace quarn
