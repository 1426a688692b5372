/*
 * Tests HttpClient against RawServer, a loopback server that answers each connection with a canned
 * raw response and records the raw request, so the checks see the exact bytes on the wire. The
 * cases cover the request line and headers sent, response header lookup, and bodies that are cut
 * short, over a cap, or sent to a sink. They also cover redirects between origins, time-outs,
 * proxy choice and header validation. Further cases check the rules check_api_base, check_base_url
 * and redirect_keeps_base_rule apply to URLs that may carry a token.
 */
#include "net/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace quarn::net {
namespace {

// Serves canned raw responses on 127.0.0.1, one connection each, and keeps what each
// request sent (header block and body).
class RawServer {
public:
    explicit RawServer(std::vector<std::string> responses, std::chrono::milliseconds delay = {})
        : responses_(std::move(responses)), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down and closing the listening socket makes a pending accept fail, so serve returns
    // and join completes even when fewer requests came than responses were queued.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // What arrived so far; the serving thread adds to it while the test reads.
    std::vector<std::string> requests() const {
        // The copy is taken under the lock, so the caller gets a snapshot while serve may still
        // append.
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // The n-th accepted connection gets the n-th response, and the loop ends after the last one.
    void serve() {
        for (const auto& response : responses_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request = read_request(c);
            {
                const std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            // The delay comes after the request is recorded, so a client that times out still
            // leaves its request in requests(). MSG_NOSIGNAL keeps a client that already hung up
            // from raising SIGPIPE.
            std::this_thread::sleep_for(delay_);
            (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    // Reads until the header block and the body it announces have arrived, or until the peer stops
    // sending.
    static std::string read_request(int c) {
        std::string data;
        char buf[65536];
        // need stays npos until the blank line ending the headers is seen, then becomes the total
        // size. For example, headers ending at index 40 with Content-Length: 7 give 40 + 4 + 7 =
        // 51 bytes.
        std::size_t need = std::string::npos;
        while (data.size() < need) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                // The match is case-sensitive and must lie before the blank line, so the text
                // inside a body is ignored. The value starts 16 characters on, just past the name,
                // colon and space.
                const auto cl = data.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
                need = end + 4 + length;
            }
        }
        return data;
    }

    std::vector<std::string> responses_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Builds a Request field by field. An empty content_type means none is given, as the wire-form
// cases expect.
Request rq(Method method, std::string url, std::vector<Header> headers = {}, std::optional<std::string> body = {},
           std::string content_type = {}) {
    Request r;
    r.method = method;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// The two Link lines differ only in the case of their name, so header_all must gather both.
const std::string kOk = "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\nLink: <a>\r\nlink: <b>\r\n\r\nok";

// POST and PUT state Content-Length: 0 when there is no body, while DELETE and GET state none. No
// Content-Type goes out without a body, and neither User-Agent nor Expect is added, even for the 2
// MiB body.
TEST(HttpClient, RequestWireForm) {
    struct Case {
        Method method;
        std::optional<std::string> body;
        const char* content_type;
        const char* start;                     // request line
        std::vector<const char*> present;      // header lines that must be there
        std::vector<const char*> absent;       // header names that must not
    };
    // 2 << 20 is 2097152 bytes, the length the second case expects in Content-Length.
    const std::string big(2 << 20, 'x');
    const Case cases[] = {
        {Method::Post, std::nullopt, "", "POST /p HTTP/1.1", {"Content-Length: 0"}, {"Expect:", "Content-Type:"}},
        {Method::Post, big, "application/octet-stream", "POST /p HTTP/1.1",
         {"Content-Length: 2097152", "Content-Type: application/octet-stream"}, {"Expect:"}},
        {Method::Put, std::nullopt, "", "PUT /p HTTP/1.1", {"Content-Length: 0"}, {"Content-Type:"}},
        {Method::Patch, R"({"a":1})", "application/json", "PATCH /p HTTP/1.1",
         {"Content-Length: 7", "Content-Type: application/json"}, {}},
        {Method::Delete, std::nullopt, "", "DELETE /p HTTP/1.1", {}, {"Content-Length:", "Content-Type:"}},
        {Method::Get, std::nullopt, "", "GET /p HTTP/1.1", {"X-One: 1"}, {"Content-Length:", "User-Agent:"}},
    };
    for (const auto& c : cases) {
        RawServer server({kOk});
        HttpClient client;
        Request req = rq(c.method, server.url("/p"), {{"X-One", "1"}}, c.body, c.content_type);
        const auto resp = client.send(req);
        ASSERT_TRUE(resp) << resp.error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& raw = requests[0];
        EXPECT_TRUE(raw.starts_with(c.start)) << raw.substr(0, 200);
        for (const char* line : c.present) EXPECT_NE(raw.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line;
        // The head keeps the CRLF after its last header, so each absent name is searched only at
        // line starts and never in the body.
        const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
        for (const char* name : c.absent) EXPECT_EQ(head.find(std::string("\r\n") + name), std::string::npos) << name;
        if (c.body) {
            EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), *c.body);
        }
    }
}

// Lookup ignores the case of names. header returns the first of repeated lines, and header_all
// returns all of them in order.
TEST(HttpClient, ResponseHeadersAndStatus) {
    RawServer server({kOk});
    const auto resp = HttpClient().send(rq(Method::Get, server.url()));
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(resp->header("content-length"), "2");
    EXPECT_EQ(resp->header("LINK"), "<a>");
    EXPECT_EQ(resp->header_all("Link"), (std::vector<std::string_view>{"<a>", "<b>"}));
    EXPECT_EQ(resp->header("missing"), std::nullopt);
}

TEST(HttpClient, CutBodies) {
    // A 2xx that promises more than it sends is an error; a failure status keeps its status.
    {
        // The response promises 100 bytes, sends 5, and then the connection closes.
        RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"});
        const auto resp = HttpClient().send(rq(Method::Get, server.url()));
        ASSERT_FALSE(resp);
        EXPECT_FALSE(resp.error().empty());
    }
    {
        RawServer server({"HTTP/1.1 503 OK\r\nContent-Length: 100\r\n\r\n{\"detail\":"});
        const auto resp = HttpClient().send(rq(Method::Get, server.url()));
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status, 503);
        // For a failure status the cut shows in body_error and an empty body, not in a failed
        // send.
        EXPECT_TRUE(resp->body_error);
        EXPECT_EQ(resp->body, "");
    }
}

// A 307 to another port is another origin. The method stays POST, but the Authorization header
// must not follow.
TEST(HttpClient, RedirectsAcrossOrigins) {
    // target answers twice, yet only the first block reaches it. A count still at 1 after the
    // second block shows that redirect was not followed.
    RawServer target({kOk, kOk});
    const std::string to_target = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.url("/t") +
                                  "\r\nContent-Length: 0\r\n\r\n";
    {
        RawServer origin({to_target});
        Request req = rq(Method::Post, origin.url("/s"), {{"Authorization", "Bearer secret"}}, "body", "text/plain");
        const auto resp = HttpClient().send(req);
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status, 200);
        const auto requests = target.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].starts_with("POST /t HTTP/1.1")) << requests[0];
        EXPECT_EQ(requests[0].find("secret"), std::string::npos) << "the token crossed origins";
    }
    {
        RawServer origin({to_target});
        Request req = rq(Method::Post, origin.url("/s"), {}, "refresh", "text/plain");
        req.same_origin_redirects_only = true;
        const auto resp = HttpClient().send(req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(target.requests().size(), 1u) << "the refused redirect was followed";
    }
    {
        // A Location with an ftp scheme fails the request.
        RawServer origin({"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"});
        EXPECT_FALSE(HttpClient().send(rq(Method::Get, origin.url())));
    }
}

// The server waits 800 ms before each answer. Both a 200 ms time-out on the request and one given
// to the whole client must end the send with an error.
TEST(HttpClient, TimeOuts) {
    RawServer slow({kOk, kOk}, std::chrono::milliseconds(800));
    Request req = rq(Method::Get, slow.url());
    req.timeout = std::chrono::milliseconds(200);
    EXPECT_FALSE(HttpClient().send(req));
    HttpClient quick(ClientOptions{std::chrono::milliseconds(200)});
    EXPECT_FALSE(quick.send(rq(Method::Get, slow.url())));
}

// An option that does not take (libcurl refuses strings of 8 MB and more) must stop the
// request rather than send it with weaker checks.
TEST(HttpClient, UntakenOptionSendsNothing) {
    // Each pass sets one CA variable to more than 8 MB. The send must fail with the CA message,
    // and the server must record no request.
    const std::string huge(8'000'001, 'x');
    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        RawServer server({kOk});
        ::setenv(variable, huge.c_str(), 1);
        const auto resp = HttpClient().send(rq(Method::Get, server.url()));
        ::unsetenv(variable);
        ASSERT_FALSE(resp) << variable;
        EXPECT_TRUE(resp.error().starts_with("could not set the CA ")) << resp.error();
        EXPECT_TRUE(server.requests().empty()) << variable;
    }
}

// Port 1 is never contacted here. A CR LF inside a value, a newline in the content type and a
// space in a name each fail with a validation message, and a file URL or a URL without a scheme
// fails too.
TEST(HttpClient, RefusesBadHeadersBeforeSending) {
    const Request bad_value = rq(Method::Get, "http://127.0.0.1:1/", {{"X-A", "a\r\nX-B: b"}});
    EXPECT_EQ(HttpClient().send(bad_value).error(), "invalid header value");
    const Request bad_type = rq(Method::Post, "http://127.0.0.1:1/", {}, "x", "text/plain\n");
    EXPECT_EQ(HttpClient().send(bad_type).error(), "invalid header value");
    const Request bad_name = rq(Method::Get, "http://127.0.0.1:1/", {{"X A", "a"}});
    EXPECT_EQ(HttpClient().send(bad_name).error(), "invalid header name");
    EXPECT_FALSE(HttpClient().send(rq(Method::Get, "file:///etc/passwd")));
    // libcurl would guess http:// for these.
    EXPECT_EQ(HttpClient().send(rq(Method::Get, "127.0.0.1:1/")).error(),
              "the URL does not begin with http:// or https://");
    EXPECT_FALSE(HttpClient().send(rq(Method::Get, "api.example/v1")));
}

// Plain http is allowed for loopback because the token then stays on this machine: no proxy
// may carry it off. An https request still goes through the proxy the environment names.
TEST(HttpClient, PlainHttpToLoopbackBypassesProxies) {
    // Each spelling of the proxy variable points at a working proxy. The token-bearing request to
    // loopback http must still reach the server directly.
    for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(variable);
        RawServer proxy({kOk});
        RawServer server({kOk});
        ::setenv(variable, proxy.url().c_str(), 1);
        const auto resp = HttpClient().send(rq(Method::Get, server.url("/p"), {{"Authorization", "Bearer t"}}));
        ::unsetenv(variable);
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(proxy.requests().empty());
    }
    RawServer proxy({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    const auto resp = HttpClient().send(rq(Method::Get, "https://127.0.0.1:1/p"));
    ::unsetenv("HTTPS_PROXY");
    EXPECT_FALSE(resp);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("CONNECT 127.0.0.1:1 HTTP/1.1")) << requests[0];
}

// Only literal loopback forms pass for http: a four-part 127.x.y.z, localhost in any case, and
// [::1] short or long. Shortened or octal IPv4, an IPv4-mapped address, userinfo, look-alike host
// names and bad ports are refused with the same message.
TEST(ApiBase, OnlyHttpsOrLoopbackHttpCarriesTokens) {
    const struct {
        const char* base;
        bool allowed;
    } cases[] = {
        {"https://api.example", true},
        {"HTTPS://api.example:8443/base", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.8.7/x?y", true},
        {"http://localhost", true},
        {"http://LocalHost:1/", true},
        {"http://[::1]:9000", true},
        {"http://[0:0:0:0:0:0:0:1]", true},
        {"localhost:8080", false},
        {"api.example", false},
        {"", false},
        {"https:/api.example", false},
        {"ftp://127.0.0.1", false},
        {"http://api.example", false},
        {"http://128.0.0.1", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost@evil.example", false},
        {"http://evil.example@127.0.0.1", false},
        {"http://127.1", false},
        {"http://0177.0.0.1", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://[::1", false},
        {"http://localhost:80x", false},
        {"http://localhost\\@evil.example", false},
        {"http://", false},
    };
    for (const auto& c : cases) {
        const auto r = check_api_base(c.base);
        EXPECT_EQ(r.has_value(), c.allowed) << c.base;
        if (!r) {
            EXPECT_NE(r.error().find("it must begin with https://, or with http:// for a loopback host"),
                      std::string::npos)
                << r.error();
        }
    }
}

// A space, tab, DEL, CR, LF, an encoded U+0085 or a NUL is refused anywhere, even leading. The
// last string is 21 bytes long, so its NUL is the final byte and the x is left out.
TEST(ApiBase, SpacesAndControlCharactersAnywhereAreRefused) {
    for (const std::string& base : std::vector<std::string>{"https://api.example/ v1", "https://api.example\t", "https://api.\x7F.example",
                                   "http://127.0.0.1:8080/\n", "https://api.example\r\nX: y", " https://api.example",
                                   "https://api.example/\xC2\x85", std::string("https://api.example/\0x", 21)}) {
        const auto r = check_api_base(base);
        ASSERT_FALSE(r.has_value()) << base;
        EXPECT_TRUE(r.error().starts_with("API base \"")) << r.error();
        EXPECT_TRUE(r.error().ends_with("\" refused: it must not hold spaces or control characters")) << r.error();
    }
    EXPECT_TRUE(check_api_base("https://api.example/caf\xC3\xA9").has_value());
}

// target answers in turn: "hello" to the redirected GET, kOk to the second send, and a body of
// unstated length to the third.
TEST(HttpClient, BodySinkAndSizeLimit) {
    // A redirect's body stays out of the sink; the 2xx body reaches it in place of Response::body.
    RawServer target({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", kOk, "HTTP/1.1 200 OK\r\n\r\n123456"});
    RawServer origin({"HTTP/1.1 302 Found\r\nLocation: " + target.url("/t") + "\r\nContent-Length: 4\r\n\r\nmove"});
    std::string sunk;
    Request req = rq(Method::Get, origin.url());
    req.body_sink = [&](std::string_view b) { sunk += b; };
    // A limit of 5 admits "hello" exactly, so the bound is inclusive.
    req.max_body = 5;
    const auto resp = HttpClient().send(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(sunk, "hello");
    EXPECT_EQ(resp->body, "");
    // Over the limit: refused from the stated length, and while an unstated one arrives.
    req = rq(Method::Get, target.url());
    // kOk states 2 bytes, over the limit of 1, so it fails from the stated length. The third
    // answer states none and fails once more than 5 of its 6 bytes arrive.
    req.max_body = 1;
    EXPECT_EQ(HttpClient().send(req).error(), "the response is larger than 1 bytes");
    req.max_body = 5;
    EXPECT_EQ(HttpClient().send(req).error(), "the response is larger than 5 bytes");
}

TEST(HttpClient, StatusOnlyRequestsDoNotReadA2xxBody) {
    const std::string failure = "HTTP/1.1 409 Conflict\r\nContent-Length: 17\r\n\r\n{\"detail\":\"busy\"}";
    for (const std::string& answer : std::vector<std::string>{
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":",            // cut short
             "HTTP/1.1 204 No Content\r\n\r\n",                                     // none
             "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nOK",          // over any cap
             "HTTP/1.1 201 Created\r\n\r\n" + std::string(1 << 20, 'x'),             // unstated, long
         }) {
        SCOPED_TRACE(answer.substr(0, 40));
        RawServer server({answer});
        Request req = rq(Method::Delete, server.url());
        // With status_only, a 2xx body is never read. A short body, a huge stated length or a
        // megabyte past max_body of 10 therefore cannot fail the send.
        req.status_only = true;
        req.max_body = 10;
        const auto resp = HttpClient().send(req);
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_GE(resp->status, 200);
        EXPECT_LE(resp->status, 204);
        EXPECT_EQ(resp->body, "");
        EXPECT_FALSE(resp->body_error);
    }
    // A failure's body is still read, for its detail.
    RawServer server({failure});
    Request req = rq(Method::Delete, server.url());
    req.status_only = true;
    // This request sets no max_body, so the 17-byte detail is read under the client's default cap.
    const auto resp = HttpClient().send(req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, 409);
    EXPECT_EQ(resp->body, "{\"detail\":\"busy\"}");
}

TEST(HttpClient, EveryBodyIsReadUnderACap) {
    // The client's cap holds unless the request sets one; a failure over it keeps its status.
    RawServer server({"HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x'), "HTTP/1.1 200 OK\r\n\r\n123",
                      "HTTP/1.1 500 Oops\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
                      "HTTP/1.1 404 Nope\r\n\r\n" + std::string(5000, 'x')});
    // Four answers come in order. 2000 unstated bytes exceed the client's cap of 1000 and fail.
    // "123" passes under a request cap of 3 that overrides the client's. The 500 and 404 bodies of
    // 5000 bytes, one stated and one not, keep their status and report the cap in body_error.
    const HttpClient client(ClientOptions{.max_body = 1000});
    EXPECT_EQ(client.send(rq(Method::Get, server.url())).error(), "the response is larger than 1000 bytes");
    Request req = rq(Method::Get, server.url());
    req.max_body = 3;
    EXPECT_EQ(client.send(req).value().body, "123");
    for (const int status : {500, 404}) {
        const auto resp = client.send(rq(Method::Get, server.url()));
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status, status);
        EXPECT_EQ(resp->body_error, "the response is larger than 1000 bytes");
    }
    // The default cap is 64 << 20 = 67108864 bytes.
    EXPECT_EQ(ClientOptions().max_body, std::size_t{64} << 20);
}

TEST(HttpClient, AnswersWithoutABodyMayStateAnyLength) {
    // A HEAD's answer, a 204 and a 304 have no body whatever length they state: there is
    // nothing to cap.
    const struct {
        Method method;
        std::string answer;
        int status;
    } cases[] = {
        {Method::Head, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200},
        {Method::Head, "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999\r\n\r\n", 404},
        {Method::Get, "HTTP/1.1 204 No Content\r\nContent-Length: 99999999999\r\n\r\n", 204},
        {Method::Get, "HTTP/1.1 304 Not Modified\r\nContent-Length: 99999999999\r\n\r\n", 304},
        {Method::Put, "HTTP/1.1 204 No Content\r\nContent-Length: 99999999999\r\n\r\n", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 30));
        RawServer server({c.answer});
        Request req = rq(c.method, server.url());
        // A max_body of 10 is far below the stated length, so treating that length as a body would
        // fail the send.
        req.max_body = 10;
        const auto resp = HttpClient().send(req);
        ASSERT_TRUE(resp) << resp.error();
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, "");
        EXPECT_FALSE(resp->body_error);
    }
}

// The sink throws on the first bytes. send must let std::bad_alloc out, and the second queued
// answer then serves a fresh send on the same client.
TEST(HttpClient, MemoryRunningOutInASinkIsThrownOnceTheTransferIsOver) {
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", kOk});
    Request req = rq(Method::Get, server.url());
    req.body_sink = [](std::string_view) { throw std::bad_alloc(); };
    const HttpClient client;
    EXPECT_THROW((void)client.send(req), std::bad_alloc);
    // The client is still usable.
    EXPECT_EQ(client.send(rq(Method::Get, server.url())).value().status, 200);
}

TEST(HttpClient, RedirectCheck) {
    RawServer origin({"HTTP/1.1 302 Found\r\nLocation: http://0.0.0.0/x\r\nContent-Length: 0\r\n\r\n"});
    Request req = rq(Method::Get, origin.url());
    std::string asked;
    req.redirect_allowed = [&](std::string_view to) {
        asked = to;
        return false;
    };
    // The callback receives the Location text as sent, while the refusal message names only
    // scheme, host and port, with the default port 80 filled in.
    EXPECT_EQ(HttpClient().send(req).error(), "redirect refused (http://0.0.0.0:80)");
    EXPECT_EQ(asked, "http://0.0.0.0/x");
}

// A base admitted for https lets redirects reach any https host but no http one. A loopback http
// base lets them reach only loopback hosts, over http or https. A plain http base to another host
// admits none.
TEST(BaseUrl, RedirectsKeepTheRuleThatAdmittedTheBase) {
    const struct {
        const char* base;
        const char* target;
        bool kept;
    } cases[] = {
        {"https://get.example", "https://cdn.example/x", true},
        {"https://get.example", "http://get.example/x", false},
        {"https://127.0.0.1", "http://127.0.0.1/x", false},
        {"http://127.0.0.1:8080", "http://localhost:9/x", true},
        {"http://127.0.0.1:8080", "https://[::1]/x", true},
        {"http://127.0.0.1:8080", "https://cdn.example/x", false},
        {"http://get.example", "http://get.example/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_keeps_base_rule(c.base, c.target), c.kept) << c.base << " " << c.target;
    // The second argument names the setting at the start of the message, followed by the refused
    // value in quotes and the loopback forms allowed.
    EXPECT_EQ(check_base_url("http://x", "QUARN_PKG_BASE").error(),
              "QUARN_PKG_BASE \"http://x\" refused: it must begin with https://, or with http:// for a loopback host "
              "(127.0.0.0/8, ::1, localhost)");
}

}  // namespace
}  // namespace quarn::net
