#include <gtest/gtest.h>

#include "auth/auth.hpp"

#include <deque>
#include <vector>

#include "capture.hpp"

namespace quarn {
namespace {

TEST(AuthCallback, RequestTarget) {
    struct Case {
        const char* request;
        const char* target;
    } cases[] = {
        {"GET /callback/ab?token=t HTTP/1.1\r\nHost: x\r\n\r\n", "/callback/ab?token=t"},
        {"GET   /spaced\tHTTP/1.1\r\n", "/spaced"},
        {"GET /no-line-end", "/no-line-end"},
        {"GET\r\n", ""},
        {"", ""},
        {"\r\nGET /second-line HTTP/1.1\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(request_target(c.request), c.target) << c.request;
}

TEST(AuthCallback, QueryParameters) {
    auto v = parse_callback_query("token=a&refresh=r&account=acc&token=d&other=x");
    EXPECT_EQ(v.token, "d");
    EXPECT_EQ(v.refresh, "r");
    EXPECT_EQ(v.account, "acc");
    EXPECT_FALSE(v.error);

    v = parse_callback_query("token&refresh=&Token=up&error=access%20denied+now");
    EXPECT_FALSE(v.token);  // a bare name and another letter case do not count
    EXPECT_EQ(v.refresh, "");
    EXPECT_EQ(v.error, "access denied now");

    v = parse_callback_query("");
    EXPECT_FALSE(v.token || v.refresh || v.account || v.error);
}

TEST(AuthCallback, PageMessage) {
    const std::string signed_in = "You're signed in to quarn. You can close this tab and return to the terminal.";
    const std::string failed = "Login failed. You can close this tab and try again.";
    struct Case {
        CallbackValues values;
        std::string message;
    } cases[] = {
        {{"t", "r", "a", std::nullopt}, signed_in},
        {{"", "", "", std::nullopt}, signed_in},
        {{"t", "r", "a", "denied"}, failed},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::string(kUnexpectedCallback)},
        {{"t", "r", std::nullopt, std::nullopt}, failed},
        {{"t", std::nullopt, "a", std::nullopt}, failed},
    };
    for (const auto& c : cases) EXPECT_EQ(callback_message(c.values), c.message);
}

TEST(AuthCallback, ResponseLengthCountsBytes) {
    const std::string r = callback_response("Ünïcode");
    const auto split = r.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string body = r.substr(split + 4);
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(body.find("<title>quarn</title>"), std::string::npos);
    EXPECT_NE(body.find("<h2>quarn CLI</h2><p>Ünïcode</p></body>"), std::string::npos);
}

TEST(AuthLogin, AccountLabel) {
    struct Case {
        const char* me;
        const char* label;
    } cases[] = {
        {R"({"displayName":"  ","username":" ann "})", "ann"},
        {R"({"displayName":"Ann B","email":"a@b"})", "Ann B"},
        {R"({"display_name":7,"email":"a@b"})", "a@b"},
        {R"({"name":"x"})", "acct-1"},
        {R"(["Ann"])", "acct-1"},
        {R"(null)", "acct-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_label(JsonValue::parse(c.me), "acct-1"), c.label) << c.me;
}

TEST(AuthPairing, RequestBodies) {
    EXPECT_EQ(pair_request_body(std::nullopt, "macos aarch64"), R"({"login_hint":null,"client_info":"macos aarch64"})");
    EXPECT_EQ(pair_request_body(std::string("a@b"), "linux x86_64"), R"({"login_hint":"a@b","client_info":"linux x86_64"})");
    const PairResp p{"p1", "s3cr", "https://v", 1, 30};
    EXPECT_EQ(claim_request_body(p, std::nullopt), R"({"pairing_id":"p1","secret":"s3cr"})");
    EXPECT_EQ(claim_request_body(p, std::string()), R"({"pairing_id":"p1","secret":"s3cr","user_code":""})");
}

TEST(AuthPairing, PairResponse) {
    const auto ok = parse_pair_response(
        R"({"pairingId":"p","secret":"s","verificationUrl":"https://v","interval":5,"expiresIn":600,"x":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pairing_id, "p");
    EXPECT_EQ(ok->verification_url, "https://v");
    EXPECT_EQ(ok->interval, 5u);
    EXPECT_EQ(ok->expires_in, 600u);

    const char* bad[] = {
        R"({"pairingId":"p","secret":"s","verificationUrl":"v","interval":5})",
        R"({"pairingId":"p","secret":"s","verificationUrl":"v","interval":-1,"expiresIn":5})",
        R"({"pairingId":"p","secret":"s","verificationUrl":"v","interval":1.5,"expiresIn":5})",
        R"({"pairingId":"p","secret":"s","verificationUrl":"v","interval":"1","expiresIn":5})",
        R"({"pairingId":"p","secret":"s","secret":"t","verificationUrl":"v","interval":1,"expiresIn":5})",
        R"({"pairingId":"p","secret":"s","verificationUrl":"v","interval":99999999999999999999,"expiresIn":5})",
        R"([1])",
        R"(<html>)",
    };
    for (const char* body : bad) {
        const auto r = parse_pair_response(body);
        EXPECT_FALSE(r) << body;
        if (!r) {
            EXPECT_EQ(r.error().find("\"s\""), std::string::npos) << "the error must not quote the body";
        }
    }
}

TEST(AuthPairing, ClaimResponse) {
    auto r = parse_claim_response(R"({"status":"ready","token":"t","refresh":"r","account":null,"more":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "ready");
    EXPECT_EQ(r->token, "t");
    EXPECT_FALSE(r->account);

    for (const char* body : {R"({"token":"t"})", R"({"status":1})", R"({"status":"ready","token":5})",
                             R"({"status":"pending","status":"ready"})", "", "null"}) {
        EXPECT_FALSE(parse_claim_response(body)) << body;
    }
}

TEST(AuthPairing, IntervalAndLifetimeBounds) {
    using std::chrono::seconds;
    struct Case {
        std::uint64_t given;
        seconds interval, lifetime;
    } cases[] = {
        {0, seconds(1), seconds(30)},       {5, seconds(5), seconds(30)},
        {60, seconds(10), seconds(60)},     {7200, seconds(10), seconds(1800)},
        {UINT64_MAX, seconds(10), seconds(1800)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(poll_interval(c.given), c.interval) << c.given;
        EXPECT_EQ(pairing_lifetime(c.given), c.lifetime) << c.given;
    }
}

struct ClaimReply {
    int status;  // 0: no answer
    const char* body = "";
};

struct PairingCase {
    const char* name;
    std::vector<ClaimReply> replies;  // the last one repeats
    std::deque<const char*> codes;    // what the user types; nullptr: stdin fails
    std::uint64_t expires_in;
    std::string printed;              // human mode
    std::vector<std::string> sent;    // the user_code of each claim ("-": none)
    std::vector<int> sleeps;          // seconds
    ErrorKind kind;                   // Ok: a completed sign-in
    std::string message;
};

TEST(AuthPairing, WaitOutcomes) {
    const char* ready = R"({"status":"ready","token":"t","refresh":"r","account":"a"})";
    const char* pending = R"({"status":"pending"})";
    const char* code_ready = R"({"status":"code_ready"})";
    const std::string asked = "\n✓ Authenticated. To finish, enter the code shown in your browser:\n";
    const std::string mismatch = "That code didn't match. Try again, or check the code shown in your browser.\n";
    const std::vector<PairingCase> cases = {
        {"pending and passing failures wait the interval", {{200, pending}, {503}, {0}, {200, ready}}, {}, 600, "",
         {"-", "-", "-", "-"}, {5, 5, 5}, ErrorKind::Ok, ""},
        {"codes: asked once, a mismatch asks again, at once",
         {{200, code_ready}, {200, code_ready}, {403}, {503}, {200, ready}}, {"111", "222", "333", "444"}, 600,
         asked + mismatch, {"-", "111", "222", "333", "444"}, {}, ErrorKind::Ok, ""},
        {"a 403 before any code asks for one", {{403}, {200, ready}}, {"9"}, 600, mismatch, {"-", "9"}, {},
         ErrorKind::Ok, ""},
        {"expired", {{200, pending}, {410}}, {}, 600, "", {"-", "-"}, {5}, ErrorKind::Auth,
         "login expired — run `quarn auth login` again"},
        {"declined", {{200, R"({"status":"declined"})"}}, {}, 600, "", {"-"}, {}, ErrorKind::Auth,
         "the sign-in was declined in the browser — run `quarn auth login` again to retry"},
        {"incomplete", {{200, R"({"status":"ready","token":"t","refresh":"r"})"}}, {}, 600, "", {"-"}, {},
         ErrorKind::Failure, "server returned an incomplete login result"},
        {"unknown status", {{200, R"({"status":"Pending"})"}}, {}, 600, "", {"-"}, {}, ErrorKind::Failure,
         "unexpected claim status: Pending"},
        {"unreadable claim", {{200, "<html>"}}, {}, 600, "", {"-"}, {}, ErrorKind::Failure,
         "bad claim response: not valid JSON"},
        {"stdin fails", {{200, code_ready}}, {nullptr}, 600, asked, {"-"}, {}, ErrorKind::Auth,
         "could not read the code from stdin"},
        // Lifetime 30 s, 5 s per pending: claims at 0, 5, … 30, and none once it has passed.
        {"the lifetime runs out", {{200, pending}}, {}, 0, "", std::vector<std::string>(7, "-"),
         std::vector<int>(7, 5), ErrorKind::Auth, "login timed out — run `quarn auth login` again"},
    };
    const PairResp pair{"p1", "s", "https://v", 5, 0};
    for (const auto& c : cases) {
        PairResp p = pair;
        p.expires_in = c.expires_in;
        std::size_t claims = 0;
        std::vector<std::string> sent;
        std::vector<int> sleeps;
        auto codes = c.codes;
        WaitClock::time_point now{};
        const PairingSteps steps{
            [&](std::string body) -> std::expected<net::Response, Unanswered> {
                const auto doc = JsonValue::parse(body);
                sent.push_back(doc.contains("user_code") ? doc["user_code"].get<std::string>() : "-");
                const ClaimReply& r = c.replies[std::min(claims++, c.replies.size() - 1)];
                if (r.status == 0) return std::unexpected(Unanswered{Unanswered::Why::Unsent, "refused"});
                net::Response resp;
                resp.status = r.status;
                resp.body = r.body;
                return resp;
            },
            [&]() -> std::optional<std::string> {
                if (codes.empty() || codes.front() == nullptr) return std::nullopt;
                std::string code = codes.front();
                codes.pop_front();
                return code;
            },
            [&](std::chrono::seconds s) {
                sleeps.push_back(static_cast<int>(s.count()));
                now += s;
            },
            [&] { return now; }};
        std::expected<ClaimResp, CliError> result;
        const std::string printed =
            capture_stdout([&] { result = wait_for_pairing(steps, p, OutputContext{"auth.login", false}); });
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
        if (c.kind == ErrorKind::Ok) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->token, "t") << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, c.kind) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        }
    }
}

TEST(AuthDocker, RegistryHostKey) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"registry.quarn.dev", "registry.quarn.dev"},
        {"https://Registry.Quarn.DEV/v2/", "registry.quarn.dev"},
        {"  127.0.0.1:5000\n", "127.0.0.1:5000"},
        {"http://127.0.0.1:5000/x/y", "127.0.0.1:5000"},
        {"evil.com/x://registry.quarn.dev", "evil.com"},
        {"evil.com?://registry.quarn.dev", "evil.com"},
        {"oci+https://r.example?q#f", "r.example"},
        {"-lhttps://registry.quarn.dev/v2", "-lhttps:"},
        {"1https://registry.quarn.dev", "1https:"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_host_key(c.address), c.key) << c.address;
}

TEST(AuthDocker, HelperServesOnlyItsHosts) {
    const JsonValue config = JsonValue::parse(
        R"({"credHelpers":{"Mine.Example:5000":"quarn","other.example":"pass","https://web.example/":"quarn"}})");
    struct Case {
        const char* address;
        bool serves;
    } cases[] = {
        {kRegistryHost, true},
        {"https://registry.quarn.dev", true},
        {"mine.example:5000", true},
        {"https://MINE.example:5000/v2/", true},
        {"web.example", true},
        {"mine.example", false},  // another port is another registry
        {"other.example", false},
        {"index.docker.io", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_serves(c.address, config), c.serves) << c.address;
    EXPECT_FALSE(helper_serves("mine.example:5000", JsonValue::parse(R"({"credHelpers":["quarn"]})")));
    // Keys that are not host[:port] name no registry, even when the config maps them to us.
    const JsonValue odd = JsonValue::parse(
        R"({"credHelpers":{"a(":"quarn","b:":"quarn","c:1:2":"quarn","d:x":"quarn","e f":"quarn","é":"quarn"}})");
    for (const char* address : {"a(", "b:", "c:1:2", "d:x", "e f", "é", "https://a(/v2/"})
        EXPECT_FALSE(helper_serves(address, odd)) << address;
    const JsonValue v6 = JsonValue::parse(R"({"credHelpers":{"[::1]:5000":"quarn","[fe80::1":"quarn","[]":"quarn"}})");
    EXPECT_TRUE(helper_serves("https://[::1]:5000/v2/", v6));
    for (const char* address : {"[::1]", "[fe80::1", "[]", "[::1]x"}) EXPECT_FALSE(helper_serves(address, v6)) << address;
    EXPECT_TRUE(helper_serves(kRegistryHost, nullptr));
}

TEST(AuthDocker, HelperServesNoOtherHost) {
    // Each names another host than the platform registry or the one configured for us.
    const JsonValue config = JsonValue::parse(R"({"credHelpers":{"mine.example":"quarn"}})");
    for (const char* address : {
             "evil.com/x://registry.quarn.dev",
             "evil.com?://registry.quarn.dev",
             "evil.com#://registry.quarn.dev",
             "evil.com:443://registry.quarn.dev",
             "evil.com/x://mine.example",
             "https://evil.com/registry.quarn.dev",
             "https://evil.com?registry.quarn.dev",
             "https://evil.com#registry.quarn.dev",
             "https://registry.quarn.dev@evil.com",
             "https://registry.quarn.dev:443@evil.com/",
             "https://registry.quarn.dev.evil.com",
             "registry.quarn.dev.",
             "registry.quarn.dev:443",
             "://registry.quarn.dev",
             "x y://registry.quarn.dev",
             "https:/registry.quarn.dev",
             "https://https://registry.quarn.dev",
             "https://evil.com\\@registry.quarn.dev",
         }) {
        EXPECT_FALSE(helper_serves(address, config)) << address;
    }
}

TEST(AuthDocker, ConfigKeepsOtherSettings) {
    auto doc = with_cred_helper(
        JsonValue::parse(R"({"zeta":{},"auths":{"a":{"auth":"x"}},"credHelpers":{"old":"pass","r":"other"}})"), "r");
    EXPECT_EQ(docker_config_text(doc),
              "{\n  \"auths\": {\n    \"a\": {\n      \"auth\": \"x\"\n    }\n  },\n"
              "  \"credHelpers\": {\n    \"old\": \"pass\",\n    \"r\": \"quarn\"\n  },\n  \"zeta\": {}\n}");
    doc = with_cred_helper(JsonValue::parse(R"({"credHelpers":"junk","list":[]})"), "h");
    EXPECT_EQ(docker_config_text(doc), "{\n  \"credHelpers\": {\n    \"h\": \"quarn\"\n  },\n  \"list\": []\n}");
}

}  // namespace
}  // namespace quarn
