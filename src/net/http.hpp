// A thin blocking HTTP/1.1 client over libcurl: http and https only, TLS verification
// always on, per-client and per-request time-outs, raw bodies, response headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::net {

enum class Method { Get, Post, Patch, Delete, Put, Head };

// Caps on a response body, by use: an API or registry answer (every client's default), a log
// page or SQL result, and a token answer.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxLargeAnswerBytes = std::size_t{1} << 30;
inline constexpr std::size_t kMaxTokenAnswerBytes = std::size_t{1} << 20;

std::string_view method_name(Method m);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent as given; a value with a control byte (tab aside) makes send() fail with
    // "invalid header value" before anything goes out.
    std::vector<Header> headers;
    // Raw bytes, sent from here on every hop (never copied). A POST without a body still
    // sends "content-length: 0".
    std::optional<std::string> body;
    // The Content-Type of the body; empty sends none.
    std::string content_type;
    // Overrides the client's time-out for this request (the whole exchange, redirects included).
    std::optional<std::chrono::milliseconds> timeout;
    // For requests that carry secrets in their bodies: a redirect to another scheme, host
    // or port is not followed and fails the request.
    bool same_origin_redirects_only = false;
    // When set, a redirect is followed only to a URL it accepts; otherwise it fails the request.
    std::function<bool(std::string_view url)> redirect_allowed;
    // When set, a 2xx answer's body goes here piece by piece as it arrives, in place of
    // Response::body (which then stays empty).
    std::function<void(std::string_view bytes)> body_sink;
    // In place of the client's cap. A 2xx body longer than this fails the request with "the
    // response is larger than {} bytes" as soon as it is known; another answer's then counts
    // as unreadable (Response::body_error). An answer without a body (to a HEAD, a 204, a 304)
    // may state any length.
    std::optional<std::size_t> max_body;
    // The status is the whole answer: a 2xx body is not read (the transfer ends at its first
    // byte, and a body cut short does not matter).
    bool status_only = false;
};

// A success status: 200 to 299.
inline bool is_2xx(int status) { return status >= 200 && status <= 299; }

struct Response {
    int status = 0;
    // The final response's header fields in the order received (names as sent).
    std::vector<Header> headers;
    std::string body;
    // The URL that answered, after redirects.
    std::string url;
    // Set when a non-2xx answer's body could not be read whole; `body` is then empty.
    // (A 2xx answer with an unreadable body is an error of send() instead.)
    std::optional<std::string> body_error;

    // The first field of that name, compared case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every field of that name, in order.
    std::vector<std::string_view> header_all(std::string_view name) const;
};

struct ClientOptions {
    // The whole exchange of one request, redirects included; zero means no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    bool follow_redirects = true;
    int max_redirects = 10;
    // The cap on a response body unless a request sets its own (Request::max_body).
    std::size_t max_body = kMaxAnswerBytes;
};

// One connection cache per client; requests are sent one at a time. Proxies come from the
// environment as libcurl reads it, except that a plain-http request to a loopback host never
// goes through one.
class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientOptions& options() const { return options_; }

    // A response of any status, or the reason why none arrived (or a 2xx body was cut).
    // Memory running out, here or in a body sink, throws std::bad_alloc once the transfer is over.
    std::expected<Response, std::string> send(const Request& request) const;

private:
    ClientOptions options_;
    mutable void* handle_ = nullptr;  // CURL*, created on the first request
};

// Loads libcurl on first use; why it cannot be used otherwise ("cannot load libcurl: {}"):
// a broken installation, not a network failure. send() fails with the same text.
std::expected<void, std::string> http_available();

// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_line(int status);

// No byte below 0x20 other than tab, and no 0x7F.
bool valid_header_value(std::string_view value);
// A non-empty token of RFC 9110 characters.
bool valid_header_name(std::string_view name);

// Whether a bearer token may be sent to `base`: it begins with "https://", or with "http://"
// when its host is a loopback one (127.0.0.0/8, [::1], localhost) given plainly, with no
// user part. The error names the rule.
std::expected<void, std::string> check_api_base(std::string_view base);
// The same rule for a base URL from elsewhere: the error begins with `what` in place of "API base".
std::expected<void, std::string> check_base_url(std::string_view base, std::string_view what);
// Whether a redirect from a base that check_base_url accepts to `target` keeps to the rule
// that admitted it: from https only to https, from plain http (loopback) only to loopback.
bool redirect_keeps_base_rule(std::string_view base, std::string_view target);

}  // namespace quarn::net
