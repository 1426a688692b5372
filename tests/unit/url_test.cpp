#include "util/url.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Urlencode, EncodesAllButUnreserved) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"AZaz09", "AZaz09"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"/", "%2F"},
        {"é", "%C3%A9"},
        {"+%", "%2B%25"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(urlencode(in), want) << in;
}

TEST(Urldecode, QueryValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%", "%zz%"},
        {"%4g", "%4g"},
        {"%41%4a%4A", "AJJ"},
        {"%C3%A9", "é"},
        {"%FF", "\xef\xbf\xbd"},
        {"%C3", "\xef\xbf\xbd"},
        {"%2B+", "+ "},
        {"%%41", "%A"},
        {"%25", "%"},
        {"%é", "%é"},
        {"x%00y", std::string("x\0y", 3)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(urldecode(in), want) << in;
}

TEST(ResolveUrl, ReferenceResolutionExamples) {
    // The normal and abnormal examples of RFC 3986 section 5.4.
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
        {"../../g", "http://a/g"}, {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"}, {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(resolve_url(base, ref), want) << ref;
    EXPECT_EQ(resolve_url("https://r.example/v2/p/a/blobs/uploads/", "abc?_state=x"),
              "https://r.example/v2/p/a/blobs/uploads/abc?_state=x");
}

TEST(SplitUrl, SevenPartsAsWritten) {
    struct Case {
        const char* url;
        const char* scheme;
        std::optional<std::string> userinfo;
        const char* host;
        std::optional<std::string> port;
        const char* path;
        std::optional<std::string> query, fragment;
    };
    const Case cases[] = {
        // Case and escapes are kept as written.
        {"HTTPS://User:P%40w@Host.Example:8443/a%2Fb?q=%41#F", "HTTPS", "User:P%40w", "Host.Example", "8443", "/a%2Fb",
         "q=%41", "F"},
        {"http://[::1]:80/x", "http", {}, "[::1]", "80", "/x", {}, {}},
        {"http://[fe80::1%25eth0]/", "http", {}, "[fe80::1%25eth0]", {}, "/", {}, {}},
        {"http://h:/", "http", {}, "h", "", "/", {}, {}},
        {"http://a@b@c:1", "http", "a@b", "c", "1", "", {}, {}},
        {"http://h?x@y/z#", "http", {}, "h", {}, "", "x@y/z", ""},
        {"http://h/p@q:r", "http", {}, "h", {}, "/p@q:r", {}, {}},
        {"ws://", "ws", {}, "", {}, "", {}, {}},
    };
    for (const auto& c : cases) {
        const auto u = split_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->scheme, c.scheme) << c.url;
        EXPECT_EQ(u->userinfo, c.userinfo) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->query, c.query) << c.url;
        EXPECT_EQ(u->fragment, c.fragment) << c.url;
        EXPECT_EQ(join_uri(split_uri(c.url)), c.url);
    }
    for (const char* bad : {"h:80", "//h/x", "http:/x", "1http://h", "http://[::1/", "http://[::1]x/", "http://[::1]]"})
        EXPECT_FALSE(split_url(bad)) << bad;
}

TEST(SchemeLength, LetterThenSchemeCharactersThenColon) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"https://h", 5}, {"git+ssh.x-y:z", 11}, {"host:5000", 4}, {"a:", 1},
        {":x", 0},        {"1a:x", 0},           {"a b:x", 0},     {"no-colon", 0},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(scheme_length(text), n) << text;
}

TEST(UrlOrigin, SchemeHostAndPort) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://API.example/v1", "https://api.example:443"},
        {"https://api.example:443/x", "https://api.example:443"},
        {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
        {"HTTP://u:p@127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
        {"http://h", "http://h:80"},
        {"http://h:", "http://h:80"},
        {"https://h:0443", "https://h:443"},
        {"wss://h/c", "wss://h:443"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"ftp://h:21", "ftp://h:21"},
        {"ftp://h", std::nullopt},
        {"http://h:65536", std::nullopt},
        {"http://h:8x", std::nullopt},
        {"http://:80", std::nullopt},
        {"http://u@/", std::nullopt},
        {"http://[]/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"/relative", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST(Loopback, PlainSpellingsOnly) {
    const std::pair<const char*, bool> hosts[] = {
        {"localhost", true},   {"LocalHost", true},        {"127.0.0.1", true},           {"127.255.3.4", true},
        {"[::1]", true},       {"[0:0::1]", true},         {"localhost.", false},         {"127.1", false},
        {"0177.0.0.1", false}, {"128.0.0.1", false},       {"::1", false},                {"[::1", false},
        {"[::2]", false},      {"[::ffff:127.0.0.1]", false}, {"", false},
    };
    for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
    using namespace std::string_view_literals;
    for (const auto host : {"127.0.0.1\0.example"sv, "[::1\0]"sv, "localhost\0"sv})
        EXPECT_FALSE(is_loopback_host(host)) << "a NUL inside";
    const std::pair<const char*, bool> urls[] = {
        {"http://127.0.0.1:8080/x", true}, {"HTTPS://[::1]/", true},       {"http://localhost:", true},
        {"http://u@127.0.0.1", false},     {"http://localhost:8o", false}, {"ws://127.0.0.1", false},
        {"http://[::1]x", false},
    };
    for (const auto& [url, loopback] : urls) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

}  // namespace
}  // namespace quarn
