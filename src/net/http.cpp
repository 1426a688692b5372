/*
 * Sends one HTTP/1.1 request through libcurl and follows redirects itself, one hop at a time.
 * HttpClient::send checks the headers and the scheme, then runs a loop over hops. Each hop resets
 * the reused easy handle and sets its options through Options, which stops at the first failure. A
 * per-hop Transfer gathers headers and body through the on_header and on_body callbacks. The hop
 * then either returns a Response or works out the next hop's method, URL and headers. One deadline
 * spans every hop, and an exception raised inside a callback waits in the Transfer until
 * easy_perform has returned.
 */
#include "net/http.hpp"

#include "json.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "net/curl_shim.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quarn::net {
namespace {

using Clock = std::chrono::steady_clock;

// Strips spaces and tabs from the front, and also CR and LF from the back, so a raw header line
// loses its terminator along with its trailing blanks: " a b \r\n" becomes "a b".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// State for one hop, shared by both callbacks through libcurl's user pointer; the loop makes a
// fresh one for every hop, so nothing from a redirect response carries into the next.
struct Transfer {
    std::string body;
    std::vector<Header> headers;
    bool headers_done = false;
    int status = 0;  // of the response whose headers came last
    const Request* request = nullptr;
    // The body cap in bytes; `received` counts every body byte accepted so far, including those
    // handed to body_sink.
    std::size_t limit = 0;
    std::size_t received = 0;
    bool too_large = false;
    bool body_skipped = false;  // a status-only request's 2xx body, not read
    // What a callback threw (memory running out): it cannot cross libcurl's C frames, so it
    // stops the transfer and is thrown again once libcurl has returned.
    std::exception_ptr thrown;
};

// Room for the body the response states, within the cap: a large answer (a log page) is then
// not copied and its pages not touched twice while it grows. Only an optimisation: the body
// grows as it comes when the length is missing, wrong or cannot be had.
void reserve_stated_length(Transfer& t) {
    // Only the first Content-Length field is used. "1048576" under a 64 MiB limit reserves 1 MiB.
    // "12abc" leaves `ptr` short of `end`, and a value above the limit is also skipped; in both
    // cases the body just grows as it arrives.
    for (const Header& h : t.headers) {
        if (!ascii_iequals(h.name, "content-length")) continue;
        std::size_t length = 0;
        const char* end = h.value.data() + h.value.size();
        const auto [ptr, ec] = std::from_chars(h.value.data(), end, length);
        if (ec != std::errc() || ptr != end || length > t.limit) return;
        try {
            // A failed reserve is swallowed: append still tries to grow the string, and a real
            // shortage surfaces there.
            t.body.reserve(length);
        } catch (const std::bad_alloc&) {
        }
        return;
    }
}

// Any return value other than n makes libcurl end the transfer with a write error; the three
// `return 0` paths rely on this, and send() tells them apart through the Transfer flags.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const bool success = is_2xx(t->status);
    if (success && t->request->status_only) {
        t->body_skipped = true;
        return 0;  // stops the transfer
    }
    // Never wraps around: with limit 100, received 90 and n 20, the room is 100 - 90 = 10, so 20 >
    // 10 sets too_large. Once received exceeds limit, the room is 0.
    if (n > t->limit - std::min(t->limit, t->received)) {
        t->too_large = true;
        return 0;
    }
    t->received += n;
    try {
        // Only a 2xx body goes to the sink; an error answer's body is still buffered into `body`
        // so the caller can read it.
        if (t->request->body_sink && success) {
            t->request->body_sink(std::string_view(data, n));
        } else {
            // `received == n` holds only on the first chunk, so the reservation is tried once,
            // when all the headers are already in.
            if (t->received == n) reserve_stated_length(*t);
            t->body.append(data, n);
        }
    } catch (...) {
        t->thrown = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_header_line(Transfer* t, std::string_view line);

// Wraps the parser so that a throw, such as a failed allocation while copying a header, is stored
// instead of unwinding through libcurl.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return on_header_line(t, std::string_view(data, size * count));
    } catch (...) {
        t->thrown = std::current_exception();
        return 0;
    }
}

// Every path returns n, so a malformed line is ignored and the transfer goes on.
size_t on_header_line(Transfer* t, std::string_view line) {
    const std::size_t n = line.size();
    if (line.starts_with("HTTP/")) {
        // A new response (an interim 1xx, or the final one): only the last one counts.
        t->headers.clear();
        t->headers_done = false;
        t->status = 0;
        // The status is the three characters after the first space: "HTTP/1.1 204 No Content"
        // gives 204. A non-digit among them leaves the status at 0, and a line too short to hold
        // three characters after the space also leaves it at 0.
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                const char d = line[i];
                if (d < '0' || d > '9') return n;
                code = code * 10 + (d - '0');
            }
            t->status = code;
        }
        return n;
    }
    // The blank line ends the header block; a status-only request relies on this flag.
    if (line == "\r\n" || line == "\n") {
        t->headers_done = true;
        return n;
    }
    // A folded continuation line is joined to the previous value with one space; a continuation
    // with no previous field falls through to the colon check.
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        auto& last = t->headers.back().value;
        last.push_back(' ');
        last += trim_ows(line);
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // The name is kept as sent and the value is trimmed; a line without a colon was skipped just
    // above.
    t->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

// Only these statuses are followed; 300, 304 and 305 go back to the caller as ordinary responses.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not travel to another origin on a redirect.
bool is_credential_header(std::string_view name) {
    return ascii_iequals(name, "authorization") || ascii_iequals(name, "proxy-authorization") || ascii_iequals(name, "cookie");
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
}

// Prefers libcurl's detailed message from the error buffer, without its trailing newline, and
// falls back to the generic text for the code.
std::string curl_error_text(const CurlApi& c, CURLcode code, const char* errbuf) {
    if (errbuf != nullptr && errbuf[0] != '\0') {
        std::string s(errbuf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    return c.easy_strerror(code);
}

// Owns one hop's header list, which must live until easy_perform has returned. On a failed append,
// `list` keeps the entries added so far, so the destructor still frees them.
struct SlistGuard {
    const CurlApi& c;
    curl_slist* list = nullptr;
    ~SlistGuard() { c.slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = c.slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// A handle exists only once the library has loaded.
void release(void* handle) {
    // Dereferences the loaded API without a check, relying on a non-null handle only existing
    // after a successful load.
    if (handle != nullptr) (*curl_api())->easy_cleanup(static_cast<CURL*>(handle));
}

// Sets a transfer's options and keeps the first that did not take: a protocol limit, a
// certificate check or a CA path that silently failed would weaken the request, so any
// failure stops it before it is sent.
class Options {
public:
    // After the first failure, set() does nothing, so failure() names the option that failed
    // first.
    Options(const CurlApi& c, CURL* h) : c_(c), h_(h) {}
    template <class T>
    void set(CURLoption option, const char* name, T value) {
        if (failure_) return;
        if (const CURLcode rc = c_.easy_setopt(h_, option, value); rc != CURLE_OK) {
            failure_ = std::string("could not set ") + name + ": " + c_.easy_strerror(rc);
        }
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    const CurlApi& c_;
    CURL* h_;
    std::optional<std::string> failure_;
};

// What changes from one hop to the next; the body stays the request's own.
struct Hop {
    Method method;
    std::string url;
    std::vector<Header> headers;
    bool has_body;
};

}  // namespace

// An out-of-range enum value aborts rather than returning an empty name.
std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Put: return "PUT";
        case Method::Head: return "HEAD";
    }
    std::abort();
}

// A linear scan that returns the first match; header_all keeps every match in arrival order.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Response::header_all(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) found.emplace_back(h.value);
    }
    return found;
}

// Refusing every C0 byte but tab includes CR and LF, so a value cannot start a new header line in
// the request.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Letters, digits and `extra` make up RFC 9110's token characters: "X-Api_Key" passes, while "X
// Key" and "X:Key" fail.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

namespace {

// A space or a control character (C0, DEL, or C1 written in UTF-8): a URL holds none, and a
// parser that skipped or cut at one would read another address than the one checked.
bool holds_space_or_control(std::string_view text) {
    // C1 controls U+0080 to U+009F are written in UTF-8 as 0xC2 followed by 0x80 to 0x9F, so that
    // pair is checked here along with single bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::expected<void, std::string> check_base_url(std::string_view base, std::string_view what) {
    // The base is quoted through JSON, so a control character shows escaped in the message.
    const std::string shown = std::string(what) + " " + dump_json(JsonValue(std::string(base)));
    if (holds_space_or_control(base))
        return std::unexpected(shown + " refused: it must not hold spaces or control characters");
    if (ascii_starts_with_nocase(base, "https://")) return {};
    if (ascii_starts_with_nocase(base, "http://") && is_loopback_url(base)) return {};
    return std::unexpected(shown + " refused: it must begin with https://, or with http:// for a loopback host "
                                   "(127.0.0.0/8, ::1, localhost)");
}

std::expected<void, std::string> check_api_base(std::string_view base) { return check_base_url(base, "API base"); }

// From an https base, any https target qualifies; from a plain-http base, both base and target
// must be loopback.
bool redirect_keeps_base_rule(std::string_view base, std::string_view target) {
    if (ascii_starts_with_nocase(base, "https://")) return ascii_starts_with_nocase(target, "https://");
    return is_loopback_url(base) && is_loopback_url(target);
}

std::expected<void, std::string> http_available() {
    if (auto api = curl_api(); !api) return std::unexpected(api.error());
    return {};
}

HttpClient::HttpClient(ClientOptions options) : options_(options) {}

// release() ignores a null handle, which covers a client that never sent and one that was moved
// from.
HttpClient::~HttpClient() { release(handle_); }

// The exchange leaves the source with a null handle, so its destructor frees nothing.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : options_(other.options_), handle_(std::exchange(other.handle_, nullptr)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        release(handle_);
        options_ = other.options_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Header names, values and the scheme are checked before libcurl is loaded, so a bad request fails
// the same way even without libcurl.
std::expected<Response, std::string> HttpClient::send(const Request& request) const {
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name)) return std::unexpected("invalid header name");
        if (!valid_header_value(h.value)) return std::unexpected("invalid header value");
    }
    if (!valid_header_value(request.content_type)) return std::unexpected("invalid header value");
    // Without a scheme, libcurl would guess plain http.
    if (!ascii_starts_with_nocase(request.url, "https://") && !ascii_starts_with_nocase(request.url, "http://"))
        return std::unexpected("the URL does not begin with http:// or https://");

    const auto api = curl_api();
    if (!api) return std::unexpected(api.error());
    const CurlApi& c = **api;
    // The handle is made lazily and kept, so later sends reuse its connection cache; easy_reset
    // clears options but not that cache.
    if (handle_ == nullptr) {
        handle_ = c.easy_init();
        if (handle_ == nullptr) return std::unexpected("could not create an HTTP handle");
    }
    CURL* h = static_cast<CURL*>(handle_);

    // A zero or negative time-out disables the deadline. With 30 s, a second hop that starts 12 s
    // in gets the remaining 18000 ms.
    const auto limit = request.timeout.value_or(options_.timeout);
    const bool bounded = limit.count() > 0;
    const auto deadline = Clock::now() + limit;

    Hop hop{request.method, request.url, request.headers, request.body.has_value()};
    const std::size_t max_body = request.max_body.value_or(options_.max_body);
    if (!request.content_type.empty() && !has_header(hop.headers, "content-type")) {
        hop.headers.push_back(Header{"Content-Type", request.content_type});
    }
    // The CA paths are read once per send and reused on every hop.
    const auto ca_file = env_var("SSL_CERT_FILE", {.nonempty = true});
    const auto ca_dir = env_var("SSL_CERT_DIR", {.nonempty = true});

    // One pass per hop; `redirects` counts the redirects already followed.
    for (int redirects = 0;; ++redirects) {
        c.easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t;
        t.request = &request;
        t.limit = max_body;
        SlistGuard list{c};
        Options opts(c, h);

        // The error buffer, hop.url and `t` are given to libcurl by address, and all of them live
        // until easy_perform returns in this same pass.
        opts.set(CURLOPT_ERRORBUFFER, "the error buffer", errbuf);
        opts.set(CURLOPT_URL, "the URL", hop.url.c_str());
        opts.set(CURLOPT_PROTOCOLS_STR, "the protocols", "http,https");
        opts.set(CURLOPT_REDIR_PROTOCOLS_STR, "the redirect protocols", "http,https");
        // libcurl's own following stays off, so each target is checked below and credential
        // headers can be dropped before it is contacted.
        opts.set(CURLOPT_FOLLOWLOCATION, "redirect following", 0L);
        opts.set(CURLOPT_NOSIGNAL, "no signals", 1L);
        opts.set(CURLOPT_HTTP_VERSION, "the HTTP version", static_cast<long>(CURL_HTTP_VERSION_1_1));
        opts.set(CURLOPT_SSL_VERIFYPEER, "certificate verification", 1L);
        opts.set(CURLOPT_SSL_VERIFYHOST, "host-name verification", 2L);
        // Keeps a proxy's CONNECT response headers out of the header callback.
        opts.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "proxy header suppression", 1L);
        // A loopback base is allowed plain http because the token then stays on this machine:
        // a proxy from the environment would carry it off in clear text.
        if (ascii_starts_with_nocase(hop.url, "http://") && is_loopback_url(hop.url))
            opts.set(CURLOPT_NOPROXY, "the proxy bypass", "*");
        if (ca_file) opts.set(CURLOPT_CAINFO, "the CA file", ca_file->c_str());
        if (ca_dir) opts.set(CURLOPT_CAPATH, "the CA directory", ca_dir->c_str());
        opts.set(CURLOPT_WRITEFUNCTION, "the body reader", on_body);
        opts.set(CURLOPT_WRITEDATA, "the body reader", &t);
        opts.set(CURLOPT_HEADERFUNCTION, "the header reader", on_header);
        opts.set(CURLOPT_HEADERDATA, "the header reader", &t);
        // A stated length over the limit stops the transfer before its body (but a status-only
        // request's 2xx has its answer in the status, and a HEAD's answer has no body, whatever
        // length they state).
        if (!request.status_only && hop.method != Method::Head)
            opts.set(CURLOPT_MAXFILESIZE_LARGE, "the size limit",
                     static_cast<curl_off_t>(std::min<std::size_t>(max_body, INT64_MAX)));
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A deadline already past between hops fails before anything more is sent.
            if (left.count() <= 0) return std::unexpected("operation timed out");
            opts.set(CURLOPT_TIMEOUT_MS, "the time-out", static_cast<long>(left.count()));
        }

        const bool has_body = hop.has_body;
        // A static empty string gives a body pointer that stays valid whatever the method.
        static const std::string empty;
        const std::string& body = has_body ? *request.body : empty;
        switch (hop.method) {
            case Method::Get: opts.set(CURLOPT_HTTPGET, "the method", 1L); break;
            case Method::Head: opts.set(CURLOPT_NOBODY, "the method", 1L); break;
            case Method::Post:
                opts.set(CURLOPT_POST, "the method", 1L);
                opts.set(CURLOPT_POSTFIELDS, "the body", body.data());
                opts.set(CURLOPT_POSTFIELDSIZE_LARGE, "the body length", static_cast<curl_off_t>(body.size()));
                break;
            case Method::Put:
            case Method::Patch:
            case Method::Delete:
                // libcurl copies string options, so the temporary name may die at the end of this
                // statement.
                opts.set(CURLOPT_CUSTOMREQUEST, "the method", std::string(method_name(hop.method)).c_str());
                // A PUT always states its length, even when it is nothing.
                if (has_body || hop.method == Method::Put) {
                    opts.set(CURLOPT_POSTFIELDS, "the body", body.data());
                    opts.set(CURLOPT_POSTFIELDSIZE_LARGE, "the body length", static_cast<curl_off_t>(body.size()));
                }
                break;
        }
        const bool sends_body = hop.method == Method::Post || hop.method == Method::Put || has_body;

        // An empty "Expect:" removes libcurl's 100-continue header, so a body is sent without
        // waiting for the server.
        bool ok = list.add("Expect:");
        // libcurl would label a body form-encoded unless told otherwise.
        if (sends_body && !has_header(hop.headers, "content-type")) ok = ok && list.add("Content-Type:");
        for (const auto& hd : hop.headers) {
            // "Name;" is libcurl's way to send a header with an empty value.
            ok = ok && list.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
        }
        // Appending to the list is the only thing that fails here, and like other memory failures
        // it throws.
        if (!ok) throw std::bad_alloc();
        opts.set(CURLOPT_HTTPHEADER, "the headers", list.list);
        if (opts.failure()) return std::unexpected(*opts.failure());

        const CURLcode rc = c.easy_perform(h);
        // A callback's stored exception is rethrown first, ahead of the generic write error it
        // caused.
        if (t.thrown) std::rethrow_exception(t.thrown);
        if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
        long code = 0;
        c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        // RESPONSE_CODE may be 0 when the transfer was cut short; the status parsed from the
        // header line is used then.
        const int status = code != 0 ? static_cast<int>(code) : t.status;
        const bool too_large = t.too_large || rc == CURLE_FILESIZE_EXCEEDED;
        const auto failure = [&] {
            return too_large ? "the response is larger than " + std::to_string(max_body) + " bytes"
                             : curl_error_text(c, rc, errbuf);
        };
        if (rc != CURLE_OK) {
            // A status-only request has its answer once a 2xx status and its headers are in.
            const bool answered = request.status_only && is_2xx(status) && (t.headers_done || t.body_skipped);
            if (!answered) {
                // A transfer failure becomes an error when there is no final status, when the
                // status is 2xx, or when the headers never finished and the cause was not size.
                // Otherwise, for example when a 500's body is over the cap, the caller gets the
                // status and headers with body_error set.
                if (status < 200 || is_2xx(status) || (!t.headers_done && !too_large))
                    return std::unexpected(failure());
                Response partial;
                partial.status = status;
                partial.headers = std::move(t.headers);
                partial.url = hop.url;
                partial.body_error = failure();
                return partial;
            }
            // A status-only 2xx answer is returned without a body even though libcurl reports the
            // transfer as stopped.
            Response resp;
            resp.status = status;
            resp.headers = std::move(t.headers);
            resp.url = hop.url;
            return resp;
        }

        char* effective = nullptr;
        c.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        Response resp;
        resp.status = status;
        resp.headers = std::move(t.headers);
        resp.body = std::move(t.body);
        // Falls back to the hop's URL when libcurl reports no effective URL.
        resp.url = effective != nullptr ? std::string(effective) : hop.url;

        char* location = nullptr;
        // A status that is not followed, and a 3xx without a usable Location, are returned to the
        // caller as they are.
        if (!options_.follow_redirects || !is_followed_redirect(status) ||
            c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
            return resp;
        }
        const std::string next(location);
        // With max_redirects 10, ten redirects are followed and the eleventh fails the request.
        if (redirects >= options_.max_redirects) return std::unexpected("too many redirects");
        // An origin that cannot be read from the current URL counts as different from the
        // target's.
        const auto from = url_origin(hop.url);
        const auto to = url_origin(next);
        if (!to || !(to->starts_with("http://") || to->starts_with("https://"))) {
            return std::unexpected("redirect to an unsupported URL");
        }
        if (request.redirect_allowed && !request.redirect_allowed(next))
            return std::unexpected("redirect refused (" + *to + ")");
        const bool same_origin = from && *from == *to;
        if (!same_origin) {
            if (request.same_origin_redirects_only) {
                return std::unexpected("redirect to another origin refused (" + *to + ")");
            }
            // Credential headers leave on the first cross-origin hop and stay gone even if a later
            // hop returns to the first origin.
            std::erase_if(hop.headers, [](const Header& hd) { return is_credential_header(hd.name); });
        }
        // 303 always, and 301/302 after a POST, turn into a GET without the body.
        if ((status == 303 && hop.method != Method::Head) ||
            ((status == 301 || status == 302) && hop.method == Method::Post)) {
            hop.method = Method::Get;
            hop.has_body = false;
            std::erase_if(hop.headers, [](const Header& hd) {
                return ascii_iequals(hd.name, "content-type") || ascii_iequals(hd.name, "content-length");
            });
        }
        // Only the URL changes here; the method, body flag and headers were settled above.
        hop.url = next;
    }
}

// Covers the standard codes only; any other code, such as 599, yields an empty view.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// 404 gives "404 Not Found", and 599 gives "599 <unknown status code>".
std::string status_line(int status) {
    const auto reason = reason_phrase(status);
    return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace quarn::net
