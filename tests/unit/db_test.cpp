#include "db/db.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.hpp"

namespace quarn {
namespace {

struct Round {
    const char* instance;  // the instance answer; nullptr: the round fails with a 500
    const char* endpoints = "[]";
};

struct DbWaitCase {
    const char* name;
    std::vector<Round> rounds;  // the last one repeats
    std::uint64_t secs_per_round;
    std::string vip;  // empty: the wait fails
    ErrorKind kind = ErrorKind::Ok;
    std::string message;
    std::size_t polls;
};

TEST(WaitForDb, Outcomes) {
    const std::vector<DbWaitCase> cases = {
        {"ready once the endpoint has a vip",
         {{R"({"status":{"phase":"Provisioning"}})"},
          {R"({"status":{"phase":"Ready"}})", R"([{"status":{}}])"},
          {R"({"status":{"phase":"Ready"}})", R"([{"status":{"vip":""}}])"},
          {R"({"status":{"phase":"Ready"}})", R"([{"status":{"vip":"10.0.0.7"}},{"status":{"vip":"x"}}])"}},
         2, "10.0.0.7", ErrorKind::Ok, "", 4},
        {"ready without a vip until the deadline is a time-out",
         {{R"({"status":{"phase":"Ready"}})", R"({"status":{"vip":"not an array"}})"}},
         2, "", ErrorKind::DeployFailed, "timed out waiting for pg1 (phase Ready)", 91},
        {"no phase at all",
         {{R"("junk")", "null"}},
         200, "", ErrorKind::DeployFailed, "timed out waiting for pg1 (phase )", 1},
        {"failed with its message",
         {{R"({"status":{"phase":"Pending"}})"}, {R"({"status":{"phase":"Failed","status_message":"no capacity"}})"}},
         2, "", ErrorKind::Failure, "provisioning failed: no capacity", 2},
        {"failed without a message, even with a vip",
         {{R"({"status":{"phase":"Failed","status_message":7}})", R"([{"status":{"vip":"10.0.0.7"}}])"}},
         2, "", ErrorKind::Failure, "provisioning failed: unknown", 1},
        {"a failing round ends the wait",
         {{R"({"status":{"phase":"Pending"}})"}, {nullptr}},
         2, "", ErrorKind::Failure, "HTTP 500 Internal Server Error", 2},
    };
    for (const auto& c : cases) {
        std::size_t polls = 0;
        std::uint64_t clock = 1000;
        std::vector<std::chrono::seconds> sleeps;
        const DbWaitSteps steps{
            [&]() -> std::expected<DbProbe, CliError> {
                const Round& r = c.rounds[std::min(polls, c.rounds.size() - 1)];
                ++polls;
                clock += c.secs_per_round;
                if (r.instance == nullptr) return std::unexpected(status_failure(500, ""));
                return DbProbe{parse_json(r.instance), parse_json(r.endpoints)};
            },
            [&](std::chrono::seconds s) { sleeps.push_back(s); },
            [&] { return clock; }};
        const auto result = wait_for_db(steps, "pg1");
        EXPECT_EQ(polls, c.polls) << c.name;
        EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(c.polls - 1, std::chrono::seconds(2))) << c.name;
        if (c.vip.empty()) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, c.kind) << c.name;
            EXPECT_EQ(result.error().message, c.message) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, c.vip) << c.name;
        }
    }
}

TEST(MaskUriPassword, HidesThePasswordAndNothingLess) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"postgres://app:s3cr3t@10.0.0.7:5432/app?sslmode=require",
         "postgres://app:****@10.0.0.7:5432/app?sslmode=require"},
        {"redis://:pw@vip:6379", "redis://:****@vip:6379"},
        {"postgres://app:p/a@ss@host/db", "postgres://app:****@host/db"},
        {"postgres://tokenonly@host/db", "postgres://****@host/db"},
        {"postgres://host/db", "postgres://host/db"},
        {"app:s3cr3t@host", "****"},
        {"://x:y@h", "****"},
        {"", "****"},
        // Credentials in the query, in any case and spelling; the other parameters stay.
        {"postgresql://app@10.0.0.7/app?password=Zq9secret", "postgresql://****@10.0.0.7/app?password=****"},
        {"postgres://h/db?sslmode=require&PassWord=a&b=1&pwd=&PASS=x#y&Secret=z%26&sslpassword=k",
         "postgres://h/db?sslmode=require&PassWord=****&b=1&pwd=****&PASS=****&Secret=****&sslpassword=****"},
        {"postgres://h/db?pass%77ord=q&passwordx=1", "postgres://h/db?pass%77ord=****&passwordx=1"},
        // An "@" in the query is no user information: the host stays.
        {"postgres://10.0.0.7/app?application_name=me@example.com",
         "postgres://10.0.0.7/app?application_name=me@example.com"},
        {"postgres://u:pw@h/db?application_name=me@x&password=p@ss",
         "postgres://u:****@h/db?application_name=me@x&password=****"},
        {"postgres://h?password=a@b", "postgres://h?password=****"},
        {"postgres://h/db#password=f", "postgres://h/db#password=****"},
        // A "?" or "#" written unencoded in a password is no query: the password stays hidden.
        {"postgres://app:Zq#9x@10.0.0.7/app", "postgres://app:****@10.0.0.7/app"},
        {"postgres://app:Zq?9x@10.0.0.7/app?sslmode=require", "postgres://app:****@10.0.0.7/app?sslmode=require"},
        {"postgres://:a#b?c@h:5432/db?password=p", "postgres://:****@h:5432/db?password=****"},
        {"postgres://h:5432?application_name=me@x", "postgres://h:5432?application_name=me@x"},
    };
    for (const auto& [uri, masked] : cases) EXPECT_EQ(mask_uri_password(uri), masked) << uri;
}

TEST(DbOrderBody, ParamsOnlyWhenGiven) {
    db_cmd::Create base;
    base.name = "pg1";
    base.offering = "postgres";
    base.plan = "dev";
    auto with = [&](auto change) {
        db_cmd::Create a = base;
        change(a);
        return a;
    };
    struct Case {
        const char* name;
        db_cmd::Create args;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"bare", base, R"({"spec":{"name":"pg1","offering":"off_1","plan":"dev"}})"},
        {"auto-failover dropped on a single node",
         with([](db_cmd::Create& a) {
             a.topology = "single";
             a.auto_failover = true;
             a.failover_after = 30;
         }),
         R"({"spec":{"name":"pg1","offering":"off_1","params":{"topology":"single"},"plan":"dev"}})"},
        {"auto-failover dropped without a topology", with([](db_cmd::Create& a) { a.auto_failover = true; }),
         R"({"spec":{"name":"pg1","offering":"off_1","plan":"dev"}})"},
        {"replica with a grace",
         with([](db_cmd::Create& a) {
             a.topology = "replica";
             a.persistence = "aof";
             a.auto_failover = true;
             a.failover_after = 30;
         }),
         R"({"spec":{"name":"pg1","offering":"off_1","params":{"autoFailover":true,"autoFailoverGraceSeconds":30,)"
         R"("persistence":{"mode":"aof"},"topology":"replica"},"plan":"dev"}})"},
        {"replica, grace without the flag",
         with([](db_cmd::Create& a) {
             a.topology = "replica";
             a.failover_after = 30;
         }),
         R"({"spec":{"name":"pg1","offering":"off_1","params":{"topology":"replica"},"plan":"dev"}})"},
        {"fsync alone", with([](db_cmd::Create& a) { a.fsync = "always"; }),
         R"({"spec":{"name":"pg1","offering":"off_1","params":{"persistence":{"fsync":"always"}},"plan":"dev"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(db_order_body(c.args, "off_1")), c.body) << c.name;
}

TEST(Failover, StatesAndBody) {
    for (const char* word : {"on", "ON", " Enabled ", "yes", "TRUE", "enable"}) {
        auto on = parse_failover_state(word);
        ASSERT_TRUE(on) << word;
        EXPECT_TRUE(*on) << word;
    }
    for (const char* word : {"off", "No", "false", "disable", "DISABLED\t"}) {
        auto on = parse_failover_state(word);
        ASSERT_TRUE(on) << word;
        EXPECT_FALSE(*on) << word;
    }
    const std::vector<std::pair<const char*, const char*>> rejected = {
        {" Maybe ", "maybe"}, {"", ""}, {"o n", "o n"}, {"ONN", "onn"}};
    for (const auto& [word, shown] : rejected) {
        auto on = parse_failover_state(word);
        ASSERT_FALSE(on) << word;
        EXPECT_EQ(on.error().kind, ErrorKind::Usage);
        EXPECT_EQ(on.error().message, std::string("expected `on` or `off`, got '") + shown + "'");
    }
    EXPECT_EQ(dump_json(failover_body(true, 30)),
              R"({"spec":{"params":{"autoFailover":true,"autoFailoverGraceSeconds":30}}})");
    EXPECT_EQ(dump_json(failover_body(true, std::nullopt)),
              R"({"spec":{"params":{"autoFailover":true,"autoFailoverGraceSeconds":null}}})");
    EXPECT_EQ(dump_json(failover_body(false, 30)),
              R"({"spec":{"params":{"autoFailover":false,"autoFailoverGraceSeconds":null}}})");
}

TEST(DbListRow, EndpointOfEachInstance) {
    const auto instances = parse_json(
        R"([{"metadata":{"id":"i1"},"spec":{"name":"pg1"},"status":{"phase":"Ready"}},)"
        R"({"metadata":{"id":"i2"},"spec":{"name":"kv"}},)"
        R"({"spec":{"name":"noid"},"status":{"phase":"Pending"}}, 5])");
    const auto endpoints = parse_json(R"([{"spec":{}},{"spec":{"instance":"i2"},"status":{"vip":7}},)"
                                      R"({"spec":{"instance":"i1"},"status":{"vip":"10.0.0.7"}},)"
                                      R"({"spec":{"instance":"i2"},"status":{"vip":"10.0.0.8"}}])");
    const auto texts = [](const std::vector<Cell>& cells) {
        std::vector<std::string> out;
        for (const auto& c : cells) out.push_back(c.text);
        return out;
    };
    const std::vector<std::vector<std::string>> want = {
        {"pg1", "Ready", "10.0.0.7"}, {"kv", "?", "-"}, {"noid", "Pending", "-"}, {"?", "?", "-"}};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(texts(db_list_row(instances[i], endpoints)), want[i]) << i;
    EXPECT_EQ(texts(db_list_row(instances[0], parse_json(R"({"not":"an array"})"))),
              (std::vector<std::string>{"pg1", "Ready", "-"}));
}

}  // namespace
}  // namespace quarn
