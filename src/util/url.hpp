// URLs: percent-encoding of their parts and the decoding of query values; splitting a URL or
// URI reference into its parts, resolving a reference against a base (RFC 3986), the origin
// that credentials are kept on, and the host rules (loopback) that decide where a token may go.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string urlencode(std::string_view text);

// A query-string value: "+" is a space, valid %XX escapes decoded, invalid UTF-8 → U+FFFD.
std::string urldecode(std::string_view text);
// The bytes of a URL part: valid %XX escapes decoded, everything else as it is.
std::string percent_decode(std::string_view text);

// The length of the scheme that `text` begins with (a letter, then letters, digits, "+", "-"
// or ".", then ":"), without the ":"; 0 when it begins with none.
std::size_t scheme_length(std::string_view text);

// The five parts of a URI reference (RFC 3986 section 3), each as written; an absent part is
// nullopt, while a present one may be empty ("http://h?" has an empty query).
struct UriParts {
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
};
// Any text splits: what is not a scheme or an authority is path.
UriParts split_uri(std::string_view text);
// The text of the parts again: join_uri(split_uri(t)) == t.
std::string join_uri(const UriParts& parts);

// An authority split: user information up to the last "@", then the host and an optional port.
struct Authority {
    std::optional<std::string> userinfo;
    // As written; an IPv6 literal keeps its brackets ("[::1]"), and an unclosed "[" keeps
    // the rest of the authority.
    std::string host;
    std::optional<std::string> port;  // after the ":" that ends the host; may be empty
    // False when a "[" is not closed or its "]" is followed by something other than ":".
    bool well_formed = true;
};
Authority split_authority(std::string_view authority);
// The host without the brackets of an IPv6 literal.
std::string_view host_name(std::string_view host);

// A decimal port 0-65535 written with digits only; absent otherwise (and when empty).
std::optional<unsigned> port_number(std::string_view port);

// The seven parts of an absolute URL with an authority ("scheme://[userinfo@]host[:port]...").
struct UrlParts {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::string host;  // as in Authority::host
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query, fragment;
};
// Absent without a scheme or an authority, or with an authority that is not well formed.
std::optional<UrlParts> split_url(std::string_view url);

// `reference` resolved against the absolute `base_url` (RFC 3986 section 5.2, strict); absent
// when the base has no scheme.
std::optional<std::string> resolve_url(std::string_view base_url, std::string_view reference);

// Scheme, host and port of an absolute URL in lower case ("https://h:443"), the default port of
// http, https, ws and wss filled in; absent for a URL with no host, a bad port, or neither a
// port nor one of those schemes. User information is no part of it.
std::optional<std::string> url_origin(std::string_view url);

// A host naming this machine in one of the plain spellings: "localhost" (any case), a dotted
// IPv4 address in 127.0.0.0/8, or the IPv6 loopback in brackets.
bool is_loopback_host(std::string_view host);
// An http:// or https:// URL (any case) whose host is a loopback one, with no user part and
// a port, if any, of digits.
bool is_loopback_url(std::string_view url);

}  // namespace quarn
