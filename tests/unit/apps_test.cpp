/*
 * Tests the app command helpers without network or real time. run_wait and show_events take step
 * objects whose fetch, sleep and clock lambdas are supplied here. Each test records how many
 * requests and sleeps they make and captures what they print. Pure helpers are also tested
 * directly: deploy_deadline, is_yes_answer, strip_leading_double_dash, int_member and
 * https_url_host.
 */
#include "app/apps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"

#include "json.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// One scripted poll result. answer is parsed only when status is 200; any other status makes the
// fetch return status_failure(status, "").
struct Poll {
    // A JSON answer, or a failing request (status_failure of the status).
    const char* answer;
    int status = 200;
};

struct WaitCase {
    const char* name;
    std::vector<Poll> polls;
    int polls_before_deadline;  // the clock passes the deadline after this many polls
    std::string events;         // the NDJSON lines of --json mode
    std::string last_phase;     // empty: the wait itself fails
    std::size_t requests;
};

// In AppWaitSteps the order is fetch, then sleep, then clock. The cases show one NDJSON event per
// change in phase, message or ready count: four polls with the first two the same give three
// events. A missing message prints "", a missing phase prints "Unknown", and a replicasReady above
// int64 prints 0. Running and Failed end the wait, lower-case "running" does not, and a failed
// fetch ends it with the error.
TEST(Converge, PhaseSequences) {
    const std::vector<WaitCase> cases = {
        {"running after pending",
         {{R"({"status":{"phase":"Pending","message":"pulling image"}})"},
          {R"({"status":{"phase":"Pending","message":"pulling image"}})"},
          {R"({"status":{"phase":"Pending","replicasReady":0}})"},
          {R"({"status":{"phase":"Running","replicasReady":2,"url":"https://x"}})"}},
         100,
         R"({"data":{"message":"pulling image","phase":"Pending","replicasReady":0},"event":"app.deploy"})"
         "\n"
         R"({"data":{"message":"","phase":"Pending","replicasReady":0},"event":"app.deploy"})"
         "\n"
         R"({"data":{"message":"","phase":"Running","replicasReady":2},"event":"app.deploy"})"
         "\n",
         "Running", 4},
        {"failed with a message",
         {{R"({"status":{"phase":"Failed","message":"crash loop"}})"}},
         100,
         R"({"data":{"message":"crash loop","phase":"Failed","replicasReady":0},"event":"app.deploy"})"
         "\n",
         "Failed", 1},
        {"no status until the deadline",
         {{R"({})"}, {R"({"metadata":{}})"}, {R"({})"}},
         3,
         R"({"data":{"message":"","phase":"Unknown","replicasReady":0},"event":"app.deploy"})"
         "\n",
         "Unknown", 3},
        {"lower-case running is not terminal",
         {{R"({"status":{"phase":"running"}})"}},
         1,
         R"({"data":{"message":"","phase":"running","replicasReady":0},"event":"app.deploy"})"
         "\n",
         "running", 1},
        {"a 500 in the middle ends the wait",
         {{R"({"status":{"phase":"Pending"}})"}, {"", 500}, {R"({"status":{"phase":"Running"}})"}},
         100,
         R"({"data":{"message":"","phase":"Pending","replicasReady":0},"event":"app.deploy"})"
         "\n",
         "", 2},
        {"the deadline already passed still polls once",
         {{R"({"status":{"phase":"Pending","replicasReady":18446744073709551615}})"}},
         0,
         R"({"data":{"message":"","phase":"Pending","replicasReady":0},"event":"app.deploy"})"
         "\n",
         "Pending", 1},
    };
    for (const auto& c : cases) {
        std::size_t requests = 0;
        std::vector<std::chrono::seconds> sleeps;
        const auto start = WaitClock::time_point{};
        const AppWaitSteps steps{
            [&]() -> std::expected<JsonValue, CliError> {
                // Once the scripted polls run out, the last one repeats.
                const Poll& p = c.polls[std::min(requests, c.polls.size() - 1)];
                ++requests;
                if (p.status != 200) return std::unexpected(status_failure(p.status, ""));
                return parse_json(p.answer);
            },
            [&](std::chrono::seconds s) { sleeps.push_back(s); },
            [&] {
                // The clock stays at start until the poll count reaches polls_before_deadline,
                // then jumps an hour ahead, past the five-minute deadline. With 0 the deadline is
                // already passed, yet the first case still shows one poll.
                return static_cast<int>(requests) >= c.polls_before_deadline ? start + std::chrono::hours(1) : start;
            }};
        std::expected<JsonValue, CliError> result;
        const std::string printed = capture_stdout([&] {
            result = run_wait(steps, start + std::chrono::minutes(5), app_wait_shape(), OutputContext{"app.deploy", true});
        });
        EXPECT_EQ(printed, c.events) << c.name;
        EXPECT_EQ(requests, c.requests) << c.name;
        // Sleeps fall only between polls: n requests give n - 1 sleeps, each of 2 seconds.
        EXPECT_EQ(sleeps.size(), c.requests - 1) << c.name;
        for (auto s : sleeps) EXPECT_EQ(s, std::chrono::seconds(2)) << c.name;
        if (c.last_phase.empty()) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, "HTTP 500 Internal Server Error") << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            // When the deadline ends the wait, the last answer is still returned as success; with
            // no phase it reads as "Unknown".
            EXPECT_EQ(text_member(*result, "/status/phase").value_or("Unknown"), c.last_phase) << c.name;
        }
    }
}

// Without the JSON flag, each change prints "  Phase (N ready)", plus " — message" when the
// message is not empty. A nullopt deadline never expires, so both answers are used and Running
// ends the wait.
TEST(Converge, HumanLines) {
    std::deque<const char*> answers = {R"({"status":{"phase":"Pending","message":"pulling image"}})",
                                       R"({"status":{"phase":"Running","replicasReady":1}})"};
    const AppWaitSteps steps{[&]() -> std::expected<JsonValue, CliError> {
                              auto a = parse_json(answers.front());
                              answers.pop_front();
                              return a;
                          },
                          [](std::chrono::seconds) {}, [] { return WaitClock::time_point{}; }};
    const std::string printed =
        capture_stdout([&] { (void)run_wait(steps, std::nullopt, app_wait_shape(), OutputContext{"app.deploy", false}); });
    EXPECT_EQ(printed, "  Pending (0 ready) — pulling image\n  Running (1 ready)\n");
}

// Expected results: "5m" gives 300 s, and "0" and "-30s" are raised to 1 s. The unreadable "soon"
// falls back to 300 s, "2h" gives 7200 s, and a bare "90" counts as seconds.
TEST(DeployDeadline, TimeoutTexts) {
    const auto now = WaitClock::time_point(std::chrono::seconds(1000));
    struct Case {
        const char* timeout;
        std::int64_t secs;
    };
    for (const Case c : {Case{"5m", 300}, Case{"0", 1}, Case{"-30s", 1}, Case{"soon", 300}, Case{"2h", 7200},
                         Case{"90", 90}}) {
        const auto deadline = deploy_deadline(now, c.timeout);
        ASSERT_TRUE(deadline) << c.timeout;
        EXPECT_EQ(*deadline - now, std::chrono::seconds(c.secs)) << c.timeout;
    }
    // Beyond what the clock can hold: no deadline, and no overflow.
    EXPECT_FALSE(deploy_deadline(now, "9223372036854775807"));
    EXPECT_FALSE(deploy_deadline(now, "2562047788015215h"));
}

// Only "yes" is accepted, in any ASCII letter case. Only the run of "--" tokens at the front is
// removed; later ones stay, and a leading "-" stops the stripping.
TEST(AppHelpers, YesAnswersAndDoubleDashes) {
    for (const char* yes : {"yes", "YES", "yEs"}) EXPECT_TRUE(is_yes_answer(yes)) << yes;
    for (const char* no : {"ye", "yess", "y", "", "yés", "ye s"}) EXPECT_FALSE(is_yes_answer(no)) << no;
    using V = std::vector<std::string>;
    EXPECT_EQ(strip_leading_double_dash(V{"--", "--", "a", "--", "b"}), (V{"a", "--", "b"}));
    EXPECT_EQ(strip_leading_double_dash(V{"--"}), V{});
    EXPECT_EQ(strip_leading_double_dash(V{"-", "--"}), (V{"-", "--"}));
}

// Only integers within int64 are returned. A value above INT64_MAX, the float 1.0, a string, null,
// a missing member, and a path through a non-object all give 0.
TEST(AppHelpers, IntegerMembers) {
    const auto doc = parse_json(
        R"({"s":{"a":-5,"b":9223372036854775807,"c":9223372036854775808,"d":1.0,"e":"7","f":null}})");
    EXPECT_EQ(int_member(doc, "/s/a"), -5);
    EXPECT_EQ(int_member(doc, "/s/b"), INT64_MAX);
    for (const char* zero : {"/s/c", "/s/d", "/s/e", "/s/f", "/s/g", "/t/a", "/s/a/b"})
        EXPECT_EQ(int_member(doc, zero), 0) << zero;
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Follow mode polls until a fetch fails. "dup" and "same key" are dropped as repeats, and "a" is
// dropped again on the third poll, so repeats are tracked across polls. The non-list answer prints
// nothing, and the non-object 7 prints "  ". Three successful polls give three sleeps, then the
// 503 ends the run with a Failure error.
TEST(ShowEvents, DeduplicatesAcrossPollsAndEndsOnAFailedPoll) {
    const std::vector<const char*> answers = {
        R"([{"at":1,"kind":"Scheduled","message":"a"},{"at":1,"kind":"Scheduled","message":"dup"},
            {"at":"x","kind":"Pulled","message":"b"},{"at":null,"kind":"Pulled","message":"same key"}])",
        R"({"not":"a list"})",
        R"([{"at":1,"kind":"Scheduled","message":"a"},{"at":2,"kind":"Started","message":"c"},7])",
    };
    std::size_t polls = 0;
    std::vector<std::chrono::seconds> sleeps;
    const EventSteps steps{[&]() -> std::expected<JsonText, CliError> {
                               // After the scripted answers, every fetch fails with HTTP 503.
                               if (polls == answers.size()) return std::unexpected(status_failure(503, ""));
                               return JsonText{answers[polls++]};
                           },
                           [&](std::chrono::seconds s) { sleeps.push_back(s); }};
    std::expected<std::size_t, CliError> result;
    const std::string printed =
        capture_stdout([&] { result = show_events(steps, true, OutputContext{"app.events", false}); });
    EXPECT_EQ(printed, "Scheduled  a\nPulled  b\nStarted  c\n  \n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Failure);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(2))));

    polls = 0;
    // Without follow there is one poll. JSON mode prints each kept entry as its own line, and the
    // result counts the printed entries, here 2.
    const std::string once =
        capture_stdout([&] { result = show_events(steps, false, OutputContext{"app.events", true}); });
    EXPECT_EQ(once, R"({"at":1,"kind":"Scheduled","message":"a"})" "\n" R"({"at":"x","kind":"Pulled","message":"b"})" "\n");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 2u);
}

TEST(HttpsUrlHost, TheHostABrowserOpens) {
    using namespace std::string_literals;
    const UrlHost bad{"", false};
    const std::vector<std::pair<std::string, std::optional<UrlHost>>> cases = {
        {"https://shop.example", UrlHost{"shop.example"}},
        {"https://shop.example/path?q#f", UrlHost{"shop.example"}},
        {"https://user:pw@shop.example:8443/x", UrlHost{"shop.example"}},
        {"https://[2001:db8::1]:443/", UrlHost{"2001:db8::1"}},
        {"https://[::1]", UrlHost{"::1"}},
        {"https://Shop.EXAMPLE", UrlHost{"shop.example"}},
        {"https://sh%6Fp.example", UrlHost{"shop.example"}},
        // "\" ends the authority as "/" does: the user information before "@" is never the host.
        {"https://no-such-host.invalid\\@localhost/", UrlHost{"no-such-host.invalid"}},
        {"https://shop.example\\x", UrlHost{"shop.example"}},
        // Control characters, delimiters and bytes that are not UTF-8 make no host.
        {"https://no-such-host.invalid\0.localhost/"s, UrlHost{"no-such-host.invalid\0.localhost"s, false}},
        {"https://shop.example%00.localhost", UrlHost{"shop.example%00.localhost", false}},
        {"https://shop\texample", UrlHost{"shop\texample", false}},
        {"https://shop\x7f.example", UrlHost{"shop\x7f.example", false}},
        {"https://sh op.example", UrlHost{"sh op.example", false}},
        {"https://shop%2fx.example", UrlHost{"shop%2fx.example", false}},
        {"https://sh%FFop.example", UrlHost{"sh%FFop.example", false}},
        {"https://[::1", UrlHost{"::1", false}},
        {"https://[::1%25eth0]", UrlHost{"::1%25eth0", false}},
        {"https://", bad},
        {"https://user@:443/", bad},
        {"http://shop.example", std::nullopt},
        {"HTTPS://shop.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(https_url_host(url), host) << escape_controls(url);
}

}  // namespace
}  // namespace quarn
