/*
 * Unit tests for the API layer, each feeding fixed inputs and checking exact results.
 * interpret_response turns a status and body either into a parsed JsonValue or into an error with
 * an ErrorKind and message. api_url, path_segment and api_path build request URLs. api_get with an
 * empty base or a token holding control bytes fails as a Network error. The net header validators
 * and status_line phrasing are covered too. refresh_session is tried with credentials that never
 * need the server and with an unreachable one.
 */
#include "api.hpp"

#include <gtest/gtest.h>

#include "net/http.hpp"

namespace quarn {
namespace {

// By the table: 400 and 422 map to Usage, 401 and 403 to Auth, 404 to NotFound, and 409 and 412 to
// Conflict. Every other status maps to Failure, including 1xx, 3xx, 418, 405, 429 and 5xx. A
// string "detail" becomes the message verbatim, even when empty or padded with whitespace. A
// non-string detail, a missing one or a non-object body falls back to "HTTP " plus the status
// line.
TEST(ApiResponse, FailureMapping) {
    struct Case {
        int status;
        const char* body;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {400, "", ErrorKind::Usage, "HTTP 400 Bad Request"},
        {422, R"({"detail":"bad port"})", ErrorKind::Usage, "bad port"},
        {401, "", ErrorKind::Auth, "HTTP 401 Unauthorized"},
        {403, R"({"detail":"no access"})", ErrorKind::Auth, "no access"},
        {404, R"({"detail":"app not found","title":"Not Found"})", ErrorKind::NotFound, "app not found"},
        {404, "", ErrorKind::NotFound, "HTTP 404 Not Found"},
        {409, R"({"detail":42})", ErrorKind::Conflict, "HTTP 409 Conflict"},
        {412, R"({"title":"x"})", ErrorKind::Conflict, "HTTP 412 Precondition Failed"},
        {429, R"({"detail":"slow down","code":"quota"})", ErrorKind::Failure, "slow down"},
        {500, "<html>oops</html>", ErrorKind::Failure, "HTTP 500 Internal Server Error"},
        {503, R"(["detail"])", ErrorKind::Failure, "HTTP 503 Service Unavailable"},
        {599, "", ErrorKind::Failure, "HTTP 599 <unknown status code>"},
        {302, "", ErrorKind::Failure, "HTTP 302 Found"},
        {101, "", ErrorKind::Failure, "HTTP 101 Switching Protocols"},
        {418, R"({"detail":""})", ErrorKind::Failure, ""},
        {405, R"({"detail":" spaced \n"})", ErrorKind::Failure, " spaced \n"},
    };
    for (const auto& c : cases) {
        const auto r = interpret_response(c.status, c.body);
        // ASSERT stops at a case that unexpectedly succeeds, so error() is never called on a
        // success value.
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.status << " " << c.body;
    }
}

// An empty or whitespace-only body reads as null, the same as a literal "null". Statuses 201 and
// 299 count as success, like 200 and 204.
TEST(ApiResponse, SuccessBodies) {
    struct Case {
        int status;
        const char* body;
        JsonValue want;
    };
    const Case cases[] = {
        {204, "", nullptr},
        {200, "  \n", nullptr},
        {200, "null", nullptr},
        {201, R"({"b":[1,2],"a":"x"})", JsonValue{{"a", "x"}, {"b", {1, 2}}}},
        {299, "7", 7},
    };
    for (const auto& c : cases) {
        const auto r = interpret_response(c.status, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(*r, c.want) << c.body;
    }
    // A body that is not one whole JSON value is a Failure. This covers HTML, a cut-off object and
    // trailing data after an array. The message is "bad response: " followed by a non-empty
    // explanation.
    for (const char* bad : {"<html>", "{\"a\":", "[1] 2"}) {
        const auto r = interpret_response(200, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, ErrorKind::Failure);
        EXPECT_TRUE(r.error().message.starts_with("bad response: ")) << r.error().message;
        EXPECT_GT(r.error().message.size(), std::string_view("bad response: ").size());
    }
}

// Only trailing slashes of the base are dropped, however many. Slashes inside the path or query
// stay, and an empty base yields the bare path.
TEST(ApiUrl, TrailingSlashesOfTheBaseOnly) {
    EXPECT_EQ(api_url("https://api.example", "/v1/orgs"), "https://api.example/v1/orgs");
    EXPECT_EQ(api_url("https://api.example///", "/v1/orgs"), "https://api.example/v1/orgs");
    EXPECT_EQ(api_url("https://h/base/", "/v1/orgs"), "https://h/base/v1/orgs");
    EXPECT_EQ(api_url("", "/v1/orgs"), "/v1/orgs");
    EXPECT_EQ(api_url("https://h", "/v1/x?q=a//b"), "https://h/v1/x?q=a//b");
}

// Unreserved characters pass through unchanged. "." and ".." are encoded in full so they can never
// act as dot segments, while "..." is kept. '%' itself becomes %25, so "%2e" cannot later decode
// to a dot, and UTF-8 bytes come out as uppercase hex.
TEST(ApiUrl, SegmentsStayOneSegment) {
    struct Case {
        const char* raw;
        const char* encoded;
    };
    const Case cases[] = {
        {"proj_web", "proj_web"}, {"a.b-c_d~e", "a.b-c_d~e"}, {".", "%2E"},           {"..", "%2E%2E"},
        {"...", "..."},           {"a/b", "a%2Fb"},           {"../x", "..%2Fx"},      {"a b?c#d", "a%20b%3Fc%23d"},
        {"%2e", "%252e"},         {"\xc3\xbc", "%C3%BC"},     {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(path_segment(c.raw), c.encoded) << c.raw;
    // Each "{}" is replaced in order by its argument run through the same segment encoding. With
    // no placeholders and no arguments the path is unchanged.
    EXPECT_EQ(api_path("/v1/projects/{}/apps/{}", {"p 1", ".."}), "/v1/projects/p%201/apps/%2E%2E");
    EXPECT_EQ(api_path("/v1/orgs", {}), "/v1/orgs");
}

// An empty base is rejected as a Network error whose message starts "request failed: ".
TEST(ApiConnect, EmptyBaseCannotBeSent) {
    const ApiClient client = make_api_client("", "tok");
    const auto r = api_get(client, "/v1/orgs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_TRUE(r.error().message.starts_with("request failed: ")) << r.error().message;
}

TEST(ApiConnect, TokenWithControlByteIsNeverSent) {
    // Port 1 would refuse; the header check must fire before any connection is tried.
    for (const char* tok : {"a\r\nX-Evil: 1", "a\nb", "a\x7f", "a\x01"}) {
        const ApiClient client = make_api_client("http://127.0.0.1:1", tok);
        const auto r = api_get(client, "/v1/orgs");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Network);
        // The exact message shows that header validation rejected the token, rather than a refused
        // connection.
        EXPECT_EQ(r.error().message, "request failed: invalid header value");
    }
}

// Tab, space and bytes 0x80 and above are allowed in values. CR, LF, the other C0 controls, DEL
// and NUL are rejected. The sv literals keep the embedded NUL, which a plain C string would end
// at.
TEST(HttpHeaders, ValueCheck) {
    using namespace std::string_view_literals;
    for (const auto ok : {""sv, "Bearer abc"sv, "a\tb"sv, "\xc3\xbc"sv, "~!@#"sv, " \x80\xff"sv}) {
        EXPECT_TRUE(net::valid_header_value(ok)) << ok;
    }
    // Each bad byte alone, at the end and inside a value; the NUL only where it is the case.
    for (const auto bad : {"a\rb"sv, "a\nb"sv, "\r\n"sv, "\x1f"sv, "\x01"sv, "ok\x7f"sv, "\x7fok"sv, "x\0"sv, "\0y"sv}) {
        EXPECT_FALSE(net::valid_header_value(bad)) << testing::PrintToString(std::string(bad));
    }
    // Header names must be non-empty and may contain neither a space nor a colon.
    EXPECT_TRUE(net::valid_header_name("X-Quarn_1"));
    EXPECT_FALSE(net::valid_header_name(""));
    EXPECT_FALSE(net::valid_header_name("a b"));
    EXPECT_FALSE(net::valid_header_name("a:b"));
}

// A code without a standard phrase gets "<unknown status code>". This holds even inside a known
// range, as 299 shows.
TEST(HttpReasons, StandardPhrasesOnly) {
    EXPECT_EQ(net::status_line(200), "200 OK");
    EXPECT_EQ(net::status_line(401), "401 Unauthorized");
    EXPECT_EQ(net::status_line(422), "422 Unprocessable Entity");
    EXPECT_EQ(net::status_line(429), "429 Too Many Requests");
    EXPECT_EQ(net::status_line(299), "299 <unknown status code>");
    EXPECT_EQ(net::status_line(999), "999 <unknown status code>");
}

// Neither credential makes a request to the port-1 server. The first token is returned exactly as
// stored, and so is the second, whose payload's exp is far ahead.
TEST(CredentialsRefresh, ServiceAccountAndFarExpiryAreUsedAsTheyAre) {
    Credentials sa{"http://127.0.0.1:1", "", "sk_key", ""};
    EXPECT_EQ(refresh_session(sa), "sk_key");
    // header {"alg":"none"}, payload {"exp":99999999999}
    Credentials far{"http://127.0.0.1:1", "a", "eyJhbGciOiJub25lIn0.eyJleHAiOjk5OTk5OTk5OTk5fQ.sig", "r"};
    EXPECT_EQ(refresh_session(far), far.session_token);
}

TEST(CredentialsRefresh, UnreachableServerIsARefreshFailure) {
    // Port 1 on loopback refuses at once.
    Credentials c{"http://127.0.0.1:1/", "a", "not-a-jwt", "r"};
    // A token that is not a JWT has to be refreshed, so the refused connection yields an error
    // prefixed "refresh request failed: ". The stored session token is left untouched.
    const auto r = refresh_session(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("refresh request failed: ")) << r.error();
    EXPECT_EQ(c.session_token, "not-a-jwt");
}

}  // namespace
}  // namespace quarn
