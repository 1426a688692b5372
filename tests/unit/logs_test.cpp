#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json.hpp"
#include "logs/query.hpp"
#include "logs/rows.hpp"
#include "logs_cmd.hpp"

namespace quarn {
namespace {

using logs::JsonValue;
using logs::LogQuery;
using logs::Page;

constexpr logs::Instant kNow = 1'700'000'000'000'000'000;
constexpr logs::Instant kS = 1'000'000'000;
const logs::Instant kNoon = *logs::parse_rfc3339("2024-05-01T12:00:00Z");

TEST(LogsParseTime, Forms) {
    const std::pair<const char*, logs::Instant> ok[] = {
        {"30m", kNow - 1800 * kS}, {"2h", kNow - 7200 * kS}, {"7d", kNow - 7 * 86400 * kS},
        {"45s", kNow - 45 * kS}, {"0s", kNow}, {"+2h", kNow - 7200 * kS}, {"-2h", kNow + 7200 * kS},
        {" 2h ", kNow - 7200 * kS}, {"17000000000", 17000000000},
        {"2024-05-01T12:00:00Z", 1714564800 * kS}, {"2024-05-01 12:00:00", 1714564800 * kS},
        {"2024-05-01T12:00:00.5Z", 1714564800 * kS + kS / 2},
        {"2024-05-01T14:00:00+02:00", 1714564800 * kS}, {"2024-05-01T14:00:00+0200", 1714564800 * kS},
        {"2024-05-01T10:30:00-01:30", 1714564800 * kS},
        {"2024-05-01T12:00:00.123456789999Z", 1714564800 * kS + 123456789},
        {"2024-05-01T12:00:00Zjunk", 1714564800 * kS},
        {"2024-05-01T11:59:60Z", 1714564800 * kS},
        {"2023-02-31T00:00:00Z", *logs::parse_rfc3339("2023-03-03T00:00:00Z")},
        {"1969-12-31T23:59:59.999Z", -1'000'000},
    };
    for (const auto& [spec, want] : ok) {
        auto got = logs::parse_time(spec, kNow);
        ASSERT_TRUE(got.has_value()) << spec << ": " << got.error();
        EXPECT_EQ(*got, want) << spec;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "empty time spec"}, {" \t", "empty time spec"},
        {"1.5h", "not a duration or timestamp: '1.5h'"}, {"2 h", "not a duration or timestamp: '2 h'"},
        {"h", "not a duration or timestamp: 'h'"}, {"5", "not a duration or timestamp: '5'"},
        {" 5 ", "not a duration or timestamp: ' 5 '"},
        {"2H", "unknown duration unit 'H' (use s/m/h/d)"},
        {"1700000000", "unknown duration unit '0' (use s/m/h/d)"},
        {"5é", "unknown duration unit 'é' (use s/m/h/d)"},
        {"99999999999999999999", "number too large to fit in target type"},
        {"2024-05-01", "not a duration or timestamp: '2024-05-01'"},
        {"2024-05-01t12:00:00Z", "not a duration or timestamp: '2024-05-01t12:00:00Z'"},
        {"2024-05-01T12:00:00.", "not a duration or timestamp: '2024-05-01T12:00:00.'"},
        {"2024-05-01T12:00:00+02", "not a duration or timestamp: '2024-05-01T12:00:00+02'"},
        {"2024-13-01T00:00:00Z", "not a duration or timestamp: '2024-13-01T00:00:00Z'"},
        {"2024-05-01T24:00:00Z", "not a duration or timestamp: '2024-05-01T24:00:00Z'"},
        {"2024-05-01T12:60:00Z", "not a duration or timestamp: '2024-05-01T12:60:00Z'"},
        {"2024-05-00T12:00:00Z", "not a duration or timestamp: '2024-05-00T12:00:00Z'"},
        // Checked arithmetic: beyond the 64-bit nanosecond range is an error, not a wrap.
        {"9999999999999d", "duration out of range: '9999999999999d'"},
        {"-106752d", "duration out of range: '-106752d'"},
        {"9223372036854775807s", "duration out of range: '9223372036854775807s'"},
        {"-9223372036854775808s", "duration out of range: '-9223372036854775808s'"},
        {"9999-12-31T23:59:59Z", "time out of range (after 2262 or before 1677): '9999-12-31T23:59:59Z'"},
        {"0001-01-01T00:00:00Z", "time out of range (after 2262 or before 1677): '0001-01-01T00:00:00Z'"},
    };
    for (const auto& [spec, want] : bad) {
        auto got = logs::parse_time(spec, kNow);
        ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
        EXPECT_EQ(got.error(), want) << spec;
    }
}

TEST(LogsParseTime, HourMinuteAndRfcOutput) {
    EXPECT_EQ(*parse_log_time("09:30", kNoon + 5 * kS), kNoon - 150 * 60 * kS);
    EXPECT_EQ(*parse_log_time("23:59", kNoon), kNoon + (11 * 3600 + 59 * 60) * kS);
    EXPECT_EQ(parse_log_time("24:00", kNow).error(), "not a time of day: '24:00'");
    EXPECT_EQ(parse_log_time("12:60", kNow).error(), "not a time of day: '12:60'");
    EXPECT_EQ(parse_log_time("9:30", kNow).error(), "not a duration or timestamp: '9:30'");
    EXPECT_EQ(*parse_log_time("2h", kNow), kNow - 7200 * kS);

    EXPECT_EQ(logs::rfc3339(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(logs::rfc3339(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(logs::rfc3339(1'500'000'000), "1970-01-01T00:00:01.500Z");
    EXPECT_EQ(logs::rfc3339(1700000000123456789), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(logs::rfc3339(INT64_MAX), "2262-04-11T23:47:16.854Z");
    EXPECT_EQ(logs::rfc3339(INT64_MIN), "1677-09-21T00:12:43.145Z");
    EXPECT_EQ(logs::parse_rfc3339("1677-09-21T00:12:43.145224192Z"), INT64_MIN);
    EXPECT_EQ(logs::parse_rfc3339("2262-04-11T23:47:16.854775807Z"), INT64_MAX);
    EXPECT_FALSE(logs::parse_rfc3339("1677-09-21T00:12:43.145Z"));  // a hair before the range
    EXPECT_FALSE(logs::parse_rfc3339("2262-04-11T23:47:16.854775808Z"));
}

TEST(LogsLevels, SeverityAndFilter) {
    const std::pair<const char*, std::int64_t> sev[] = {
        {"trace", 1}, {"debug", 5}, {"info", 9}, {"warn", 13}, {"warning", 13}, {"err", 17}, {"error", 17},
        {"fatal", 21}, {"crit", 21}, {"critical", 21}, {"Error", 9}, {"", 9}, {"nonsense", 9}};
    for (const auto& [name, want] : sev) EXPECT_EQ(logs::severity_of(name), want) << name;

    using K = logs::LevelFilter::Kind;
    struct Case { const char* in; K kind; const char* exact; std::int64_t at_least; };
    const Case cases[] = {{"warn+", K::AtLeast, "", 13}, {"Warn+", K::AtLeast, "", 13}, {"info+", K::AtLeast, "", 9},
                          {"nonsense+", K::AtLeast, "", 9}, {"+", K::AtLeast, "", 9}, {"ERROR", K::Exact, "error", 0},
                          {"warn", K::Exact, "warn", 0}, {"", K::Exact, "", 0}, {" Warn", K::Exact, " warn", 0}};
    for (const auto& c : cases) {
        const auto f = logs::parse_level(c.in);
        EXPECT_EQ(f.kind, c.kind) << c.in;
        if (c.kind == K::Exact) EXPECT_EQ(f.exact, c.exact) << c.in;
        else EXPECT_EQ(f.at_least, c.at_least) << c.in;
    }
}

TEST(LogsUrls, OrderAndEncoding) {
    LogQuery q;
    q.since = 1700000000000000000;
    q.level = "error";
    EXPECT_EQ(logs::query_url(logs::scope::App{"demo", "web"}, q),
              "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&limit=200&level=error&since=1700000000000000000");
    EXPECT_EQ(logs::query_url(logs::scope::Platform{}, LogQuery{}), "/v1/logs?scope=platform&excludeAudit=true&limit=200");

    LogQuery all;
    all.limit = -5;
    all.severity_min = 13;
    all.since = -1;
    all.until = 7;
    all.level = "";
    all.source = "a&b";
    all.stream = "x=y";
    all.process = "we b";
    all.instance = "2";
    all.component = "vmm";
    all.node_id = "nöde";
    all.q = "50%";
    all.cursor = "abc%3D&z%zz%4";
    const std::string tail =
        "excludeAudit=true&limit=-5&level=&source=a%26b&stream=x%3Dy&process=we%20b&instance=2&component=vmm"
        "&nodeId=n%C3%B6de&q=50%25&cursor=abc%3D%26z%25zz%254&severityMin=13&since=-1&until=7";
    EXPECT_EQ(logs::query_url(logs::scope::Resource{"p/1", "pod a"}, all),
              "/v1/logs?scope=project&scopeId=p%2F1&resource=pod%20a&" + tail);
    EXPECT_EQ(logs::query_url(logs::scope::Project{"p"}, all), "/v1/logs?scope=project&scopeId=p&" + tail);
    EXPECT_EQ(logs::stats_url(logs::scope::Project{"p"}, all, 60),
              "/v1/logs/stats?scope=project&scopeId=p&" +
                  std::string(tail).replace(tail.find("limit=-5"), 8, "limit=60"));
    EXPECT_EQ(logs::stats_url(logs::scope::Platform{}, LogQuery{}, SIZE_MAX),
              "/v1/logs/stats?scope=platform&excludeAudit=true&limit=18446744073709551615");
}

TEST(LogsExitFor, Table) {
    struct Case { int status; const char* code; int want; };
    const Case cases[] = {{429, nullptr, 9}, {429, "x", 9}, {403, "quota_exceeded", 9}, {402, "scan_budget", 9},
                          {402, "Quota", 1}, {422, nullptr, 2}, {400, nullptr, 2}, {401, nullptr, 3},
                          {403, nullptr, 3}, {404, nullptr, 4}, {409, nullptr, 5}, {412, "x", 5}, {500, nullptr, 1}};
    for (const auto& c : cases) {
        std::optional<std::string_view> code;
        if (c.code) code = c.code;
        EXPECT_EQ(logs::exit_for(static_cast<std::uint16_t>(c.status), code), c.want) << c.status;
    }
}

TEST(LogsResponse, LinkMetaAndFailures) {
    const std::pair<const char*, std::optional<std::string>> links[] = {
        {"</v1/logs?scope=app&cursor=abc%3D&limit=200>; rel=\"next\"", "abc%3D"},
        {"</v1/logs?cursor=xyz>", "xyz"},
        {"</v1/logs?a=1&cursor=xyz>; rel=\"next\"", "xyz"},
        {"</v1/logs?limit=1&cursor=", ""},
        {"</v1/logs?cursor=a\">", "a"},
        {"</v1/logs?cursor=one&x=1>, </v1/logs?cursor=two>", "one"},
        {"</v1/logs?limit=1>", std::nullopt},
    };
    for (const auto& [link, want] : links) EXPECT_EQ(logs::cursor_from_link(link), want) << link;

    auto page = page_from_response(200, "<x?cursor=c1>", R"({"partial":false,"bytesScanned":5})", R"([{"id":"a"}])");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->cursor, "c1");
    EXPECT_EQ(page->meta, JsonValue({{"partial", false}, {"bytesScanned", 5}}));
    // Not visible ASCII, or not JSON: counts as absent.
    page = page_from_response(200, "<x?cursor=c\x01>", "{bad", R"({"rows":[]})");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->rows.empty());
    EXPECT_FALSE(page->cursor);
    EXPECT_FALSE(page->meta);
    EXPECT_FALSE(page_from_response(200, std::nullopt, "{\"a\":\"\xC3\xA9\"}", "[]")->meta);

    struct Fail { int status; const char* body; ErrorKind kind; const char* message; };
    const Fail fails[] = {
        {429, "slow down", ErrorKind::BudgetExhausted, "HTTP 429 Too Many Requests"},
        {403, R"({"code":"quota_exceeded","detail":"over quota"})", ErrorKind::BudgetExhausted, "over quota"},
        {403, R"({"detail":"no"})", ErrorKind::Auth, "no"},
        {404, R"({"code":7,"detail":3})", ErrorKind::NotFound, "HTTP 404 Not Found"},
        {500, "<html>", ErrorKind::Failure, "HTTP 500 Internal Server Error"},
    };
    for (const auto& f : fails) {
        auto got = page_from_response(f.status, std::nullopt, std::nullopt, f.body);
        ASSERT_FALSE(got) << f.status;
        EXPECT_EQ(got.error().kind, f.kind) << f.body;
        EXPECT_EQ(got.error().message, f.message) << f.body;
    }
}

const JsonValue kRow = JsonValue::parse(
    R"({"createdAt":1700000000123456789,"level":"warn","process":"web","instance":2,"message":"slow"})");

TEST(LogsRows, RenderRow) {
    EXPECT_EQ(logs::render_row(kRow, false, false), "22:13:20 WARN   web/2          slow");
    EXPECT_EQ(logs::render_row(kRow, false, true), "2023-11-14T22:13:20.123Z WARN   web/2          slow");
    EXPECT_EQ(logs::render_row(kRow, true, false), "22:13:20 \x1b[33mWARN  \x1b[0m web/2          slow");
    struct Case { const char* row; bool colour; const char* want; };
    const Case cases[] = {
        {R"({})", false, "00:00:00 INFO   -              "},
        {R"([1,2])", false, "00:00:00 INFO   -              "},
        {R"({"level":"Error","message":"m"})", true, "00:00:00 ERROR \x1b[0m -              m"},
        {R"({"level":"error"})", true, "00:00:00 \x1b[31mERROR \x1b[0m -              "},
        {R"({"level":"event"})", true, "00:00:00 \x1b[36mEVENT \x1b[0m -              "},
        {R"({"process":"web","instance":"2"})", false, "00:00:00 INFO   web            "},
        {R"({"component":"vmm","resourceId":"pod-1"})", false, "00:00:00 INFO   vmm            "},
        {R"({"resourceId":"pod-1"})", false, "00:00:00 INFO   pod-1          "},
        {R"({"process":"a-very-long-process","message":"x"})", false, "00:00:00 INFO   a-very-long-process x"},
        {R"({"createdAt":"12","level":"straße"})", false, "00:00:00 STRASSE -              "},
        {R"({"createdAt":1.5e9,"level":"émoi"})", false, "00:00:00 ÉMOI   -              "},
        {R"({"createdAt":-1})", false, "23:59:59 INFO   -              "},
        {R"({"createdAt":18446744073709551615})", false, "00:00:00 INFO   -              "},
        // A log line cannot drive the terminal or break the line.
        {R"({"message":"a\u001b[2Jb\nc\td\u007f\u0085","process":"w\rx"})", false,
         "00:00:00 INFO   w\\rx           a\\x1b[2Jb\\nc\td\\x7f\\u0085"},
    };
    for (const auto& c : cases) EXPECT_EQ(logs::render_row(JsonValue::parse(c.row), c.colour, false), c.want) << c.row;
}

TEST(LogsRows, JsonRowAndSchema) {
    const JsonValue row = logs::json_row(kRow);
    EXPECT_EQ(row.size(), 18u);
    EXPECT_EQ(row["ts"], 1700000000123456789);
    EXPECT_EQ(row["time"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(row["instance"], 2);
    EXPECT_TRUE(row["id"].is_null());
    EXPECT_TRUE(row["attributes"].is_null());
    const char* odd[] = {
        R"({"createdAt":"x","message":"a\u001bb","attributes":{"k":[1,{"z":null}]},"nodeId":3,"resourceId":"r"})",
        R"({"createdAt":1.5,"id":"i","tsOrigin":-1,"tsObserved":18446744073709551615,"severityNumber":9})",
        R"([1])", R"(null)", R"({"createdAt":18446744073709551615,"spanId":"s","traceId":"t","stream":"e"})",
    };
    for (const char* text : odd) {
        const JsonValue r = JsonValue::parse(text);
        std::string fast;
        logs::append_json_row(fast, r);
        EXPECT_EQ(fast, dump_json(logs::json_row(r))) << text;
    }
    EXPECT_TRUE(logs::json_row(JsonValue::parse(odd[0]))["time"].is_null());
    EXPECT_EQ(logs::json_row(JsonValue::parse(odd[0]))["ts"], "x");

    const JsonValue schema = logs::row_schema();
    EXPECT_EQ(schema["properties"].size(), 18u);
    for (auto it = row.begin(); it != row.end(); ++it) EXPECT_TRUE(schema["properties"].contains(it.key())) << it.key();
    EXPECT_EQ(schema["properties"]["attributes"]["type"], JsonValue::parse(R"(["object","null"])"));
    EXPECT_EQ(schema["required"], JsonValue::parse(R"(["id","ts","level","message"])"));
}

TEST(LogsRows, CostLinesAndMeta) {
    const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"},
                                                           {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                                                           {5ull << 30, "5120.0 MB"}};
    for (const auto& [b, want] : sizes) EXPECT_EQ(logs::size_text(b), want);

    Page page;
    page.rows.assign(5, JsonValue::object());
    EXPECT_FALSE(logs::cost_line(page));
    page.meta = JsonValue::parse(R"({"segmentsFetched":3,"segmentsListed":10,"bytesScanned":2048})");
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 3/10 segments (2.0 KB)");
    page.cursor = "";
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 3/10 segments (2.0 KB) · ⚠ truncated — pass --cursor to continue");
    page.meta = JsonValue::parse(R"({"bytesScanned":99})");
    EXPECT_FALSE(logs::cost_line(page));
    page.meta = JsonValue::parse(R"({"segmentsFetched":-1,"segmentsListed":1,"bytesScanned":"9"})");
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 0/1 segments (0 B) · ⚠ truncated — pass --cursor to continue");

    EXPECT_EQ(logs::analytic_cost_line(JsonValue::parse(R"({"meta":null})")), "scanned 0/0 segments (0 B)");
    EXPECT_FALSE(logs::analytic_cost_line(JsonValue::parse(R"({"rows":[]})")));
    EXPECT_FALSE(logs::analytic_cost_line(JsonValue::parse(R"([{"meta":1}])")));
    EXPECT_EQ(logs::analytic_cost_line(JsonValue::parse(R"({"meta":{"segmentsFetched":1,"segmentsListed":2,"partial":true}})")),
              "scanned 1/2 segments (0 B) · ⚠ the scan budget bit — this answer covers only part of the window");

    Page p;
    EXPECT_FALSE(p.partial());
    p.meta = JsonValue::parse(R"({"partial":"true"})");
    EXPECT_FALSE(p.partial());
    p.meta = JsonValue::parse(R"({"partial":true})");
    EXPECT_TRUE(p.partial());

    LogQuery q;
    q.since = 0;
    EXPECT_EQ(dump_json(logs::stderr_meta(logs::scope::Resource{"p", "pod"}, q, p)),
              R"({"cursor":null,"meta":{"partial":true},"partial":true,"rows":0,)"
              R"("scope":{"id":"pod","kind":"resource"},"since":"1970-01-01T00:00:00.000Z","until":null})");
    EXPECT_EQ(dump_json(logs::stderr_meta(logs::scope::Project{"p"}, LogQuery{}, Page{}))
                  .find(R"("scope":{"kind":"project","project":"p"})") != std::string::npos, true);
}

TEST(LogsStats, RenderStats) {
    EXPECT_EQ(logs::render_stats(JsonValue::parse(
                  R"({"buckets":[{"total":0},{"total":2},{"total":8}],"total":10,"since":0,"until":60000000000,)"
                  R"("facets":{"level":{"error":3,"info":7}}})")),
              " ▃█\n1970-01-01T00:00:00.000Z  →  1970-01-01T00:01:00.000Z   (peak 8/bucket)\n10 rows\n"
              "  level      info 7 · error 3\n");
    EXPECT_EQ(logs::render_stats(nullptr), "0 rows\n");
    EXPECT_EQ(logs::render_stats(JsonValue::parse(R"({"buckets":[{"total":0}],"total":3})")), "3 rows\n");
    EXPECT_EQ(logs::render_stats(JsonValue::parse(R"({"buckets":[{"total":1},{"total":100},3,{"total":-2}],"since":"x"})")),
              "▁█  \n  →     (peak 100/bucket)\n0 rows\n");
    EXPECT_EQ(logs::render_stats(JsonValue::parse(
                  R"({"facets":{"a_long_facet_name":{"v1":1,"v2":2,"v3":3,"v4":4,"v5":5,"v6":6,"v7":7,"v8":"x"},)"
                  R"("b":{"a":1,"B":1,"c\u001b":2},"c":5}})")),
              "0 rows\n  a_long_facet_name v7 7 · v6 6 · v5 5 · v4 4 · v3 3 · v2 2\n  b          c\\x1b 2 · B 1 · a 1\n");
}

TEST(LogsStats, RenderTable) {
    EXPECT_EQ(logs::render_table(JsonValue::parse(
                  R"({"columns":["level","n"],"rows":[{"level":"error","n":3},{"level":null}]})")),
              "level  n\n─────  ─\nerror  3\n—      —\n");
    EXPECT_EQ(logs::render_table(JsonValue::parse(R"({"columns":["a",1,"b"],"rows":[{"a":{"a":1},"b":3.5},[1]]})")),
              "a        b  \n───────  ───\n{\"a\":1}  3.5\n—        —  \n");
    EXPECT_EQ(logs::render_table(JsonValue::parse(R"({"rows":[1,2]})")), "\n\n\n\n");
    const std::string cell(75, 'x'), name(70, 'n');
    const std::string out = logs::render_table(JsonValue{{"columns", {name}}, {"rows", {{{name, cell}}}}});
    EXPECT_EQ(out, std::string(60, 'n') + "\n" + [] { std::string r; for (int i = 0; i < 60; ++i) r += "─"; return r; }() +
                       "\n" + std::string(60, 'x') + "\n");
    EXPECT_EQ(logs::render_table(JsonValue::parse(R"({"columns":["é"],"rows":[{"é":"a\nb"}]})")), "é   \n────\na\\nb\n");
}

// A cell of any type reaches the terminal escaped: an object's or array's JSON text holds
// C1 characters and DEL as they are.
TEST(LogsStats, RenderTableEscapesObjectAndArrayCells) {
    const std::string out = logs::render_table(JsonValue::parse(
        R"({"columns":["o","a"],"rows":[{"o":{"x":"\u009b2J\u007f"},"a":["\u009d0;pwned\u009c"]}]})"));
    const std::string object = R"({"x":"\u009b2J\x7f"})", array = R"(["\u009d0;pwned\u009c"])";
    auto rule = [](std::size_t n) { std::string r; for (std::size_t i = 0; i < n; ++i) r += "─"; return r; };
    EXPECT_EQ(out, "o" + std::string(19, ' ') + "  a" + std::string(22, ' ') + "\n" + rule(20) + "  " + rule(23) + "\n" +
                       object + "  " + array + "\n");
}

JsonValue row(const char* id, std::int64_t at, const char* resource = nullptr) {
    JsonValue r = {{"createdAt", at}};
    if (id) r["id"] = id;
    if (resource) r["resourceId"] = resource;
    return r;
}

TEST(LogsFollow, LoopTable) {
    Page first;
    first.rows = {row("b", 20), row("a", 10)};
    std::vector<PageResult> answers;
    {
        Page p1;  // one new, one repeated, two without ids
        p1.rows = {row("c", 30), row("b", 20), row(nullptr, 25)};
        Page p2;  // only rows already printed, but the page says partial: rows may be missing
        p2.rows = {row("c", 30)};
        p2.meta = JsonValue{{"partial", true}};
        Page p3;  // a full page (limit 4): rows may be missing
        p3.rows = {row("e", 50), row("d", 40), row("f", 35), row("g", 33)};
        Page p4;  // the id-less row comes back and is printed again; an older row does not move newest back
        p4.rows = {row(nullptr, 25), row("old", 1)};
        answers = {p1, p2, p3, p4, std::unexpected(CliError{"gone", ErrorKind::BudgetExhausted})};
    }
    LogQuery base;
    base.limit = 4;
    base.until = 99;
    base.cursor = "cur";
    std::vector<LogQuery> asked;
    std::vector<std::pair<std::vector<JsonValue>, bool>> printed;
    int sleeps = 0;
    std::size_t next = 0;
    const CliError err = follow_loop(
        first, base, kNow,
        [&](const LogQuery& q) { asked.push_back(q); return answers.at(next++); },
        [&] { ++sleeps; },
        [&](const Page& p, const LogQuery&, bool may_miss) {
            printed.emplace_back(p.rows, may_miss);
            EXPECT_EQ(p.partial(), may_miss);
        });
    EXPECT_EQ(err.kind, ErrorKind::BudgetExhausted);
    EXPECT_EQ(sleeps, 5);
    ASSERT_EQ(asked.size(), 5u);
    const std::int64_t since[] = {21, 31, 31, 51, 51};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].since, since[i]) << i;
        EXPECT_FALSE(asked[i].until);
        EXPECT_FALSE(asked[i].cursor);
        EXPECT_EQ(asked[i].limit, 4);
    }
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[0].first, (std::vector<JsonValue>{row("c", 30), row(nullptr, 25)}));
    EXPECT_FALSE(printed[0].second);
    EXPECT_TRUE(printed[1].first.empty());
    EXPECT_TRUE(printed[1].second);
    EXPECT_EQ(printed[2].first.size(), 4u);
    EXPECT_TRUE(printed[2].second);
    EXPECT_EQ(printed[3].first, (std::vector<JsonValue>{row(nullptr, 25), row("old", 1)}));
    EXPECT_FALSE(printed[3].second);
}

TEST(LogsFollow, StartAndEnd) {
    // No integer createdAt: start at now.
    Page first;
    first.rows = {JsonValue{{"createdAt", "x"}}};
    std::optional<logs::Instant> since;
    follow_loop(first, LogQuery{}, kNow,
                [&](const LogQuery& q) -> PageResult { since = q.since; return std::unexpected(CliError{}); },
                [] {}, [](const Page&, const LogQuery&, bool) {});
    EXPECT_EQ(since, kNow + 1);
    // The newest representable time cannot be followed past.
    first.rows = {row("a", INT64_MAX)};
    const CliError err = follow_loop(first, LogQuery{}, kNow, [](const LogQuery&) -> PageResult { return Page{}; },
                                     [] {}, [](const Page&, const LogQuery&, bool) {});
    EXPECT_EQ(err.kind, ErrorKind::Usage);
}

TEST(LogsContext, ExpandMergeOrderAndCap) {
    Page first;
    first.rows = {row("h1", 100, "pod-a"), JsonValue{{"createdAt", 5}}, row("h2", 90, "pod-b"), JsonValue("x")};
    std::vector<std::pair<logs::LogScope, LogQuery>> asked;
    const FetchStep fetch = [&](const logs::LogScope& s, const LogQuery& q) -> PageResult {
        asked.emplace_back(s, q);
        Page p;
        if (asked.size() == 1) {
            p.rows = {row("x", 101), row("shared", 95), JsonValue{{"createdAt", "z"}, {"n", 1}}};
            p.meta = JsonValue{{"segmentsFetched", 1}};
            p.cursor = "ignored";
        } else {
            p.rows = {row("shared", 95), row(nullptr, 95), row("y", 80)};
            p.meta = JsonValue{{"segmentsFetched", 2}};
        }
        return p;
    };
    auto page = expand_context(fetch, logs::scope::App{"proj", "web"}, first, 10, 7);
    ASSERT_TRUE(page);
    ASSERT_EQ(asked.size(), 2u);
    const auto& r0 = std::get<logs::scope::Resource>(asked[0].first);
    EXPECT_EQ(r0.project, "proj");
    EXPECT_EQ(r0.resource, "pod-a");
    EXPECT_EQ(asked[0].second.since, 90);
    EXPECT_EQ(asked[0].second.until, 110);
    EXPECT_EQ(asked[0].second.limit, 7);
    EXPECT_FALSE(asked[0].second.q);
    EXPECT_EQ(std::get<logs::scope::Resource>(asked[1].first).resource, "pod-b");
    EXPECT_FALSE(page->cursor);
    // A re-query that came back truncated makes the whole result partial.
    EXPECT_EQ(page->meta, (JsonValue{{"segmentsFetched", 1}, {"partial", true}}));
    std::vector<std::string> order;
    for (const auto& r : page->rows) order.push_back(r.contains("id") ? r["id"].get<std::string>() : "-");
    EXPECT_EQ(order, (std::vector<std::string>{"x", "shared", "-", "y", "-"}));

    // 25 hits: only the first 20 expand, and the result says partial.
    Page many;
    for (int i = 0; i < 25; ++i) many.rows.push_back(row(nullptr, 1000 - i, "pod"));
    int calls = 0;
    page = expand_context([&](const logs::LogScope&, const LogQuery&) -> PageResult { ++calls; return Page{}; },
                          logs::scope::Platform{}, many, 1, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(calls, 20);
    EXPECT_EQ(page->meta, (JsonValue{{"partial", true}}));

    // Platform re-queries filter by node; a window that overflows is a usage error.
    Page edge;
    edge.rows = {JsonValue{{"createdAt", INT64_MAX - 1}, {"resourceId", "r"}, {"nodeId", "n1"}}};
    page = expand_context([&](const logs::LogScope& s, const LogQuery& q) -> PageResult {
        EXPECT_TRUE(std::holds_alternative<logs::scope::Platform>(s));
        EXPECT_EQ(q.node_id, "n1");
        return Page{};
    }, logs::scope::Platform{}, edge, 1, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->meta, (JsonValue{{"partial", false}}));
    page = expand_context([](const logs::LogScope&, const LogQuery&) -> PageResult { return Page{}; },
                          logs::scope::Platform{}, edge, 5, 1);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ErrorKind::Usage);
}

TEST(LogsFollow, DedupHelpers) {
    std::vector<JsonValue> rows = {row("a", 3), row(nullptr, 9), JsonValue{{"id", 5}, {"createdAt", 2.5}}, JsonValue(1)};
    EXPECT_EQ(newest_created_at(rows), 9);
    EXPECT_FALSE(newest_created_at({JsonValue{{"createdAt", "1"}}}));
    IdSet seen = collect_row_ids(rows);
    EXPECT_EQ(seen, (IdSet{"a"}));
    auto kept = dedup_rows_by_id({row("a", 1), row("b", 2), row("b", 3), row(nullptr, 4)}, seen);
    EXPECT_EQ(kept, (std::vector<JsonValue>{row("b", 2), row(nullptr, 4)}));
    EXPECT_EQ(seen, (IdSet{"a", "b"}));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A page printed from its text writes the same bytes as the page parsed into a tree.
TEST(LogsRows, TextPageMatchesTreePage) {
    const std::string body = std::string(R"([)") +
        R"({"id":"r\"1","createdAt":1700000000123456789,"level":"warn","process":"w\u00e9b","instance":2,)" +
        R"("message":"tab\there \ud83d\ude00 \u0007 \/ esc\u001b[31m","attributes":{"z":{"b":1,"a":[{"y":2,"x":1}]},)" +
        R"("a":"\u00e9","big":18446744073709551616,"neg":-9223372036854775809,"f":1.50,"e":1E2,"m":-0,"d":-0.0}},)" +
        R"({"id":"dup","id":"dup2","createdAt":-5,"level":"Error","component":"vmm","message":"\u2028"},)" +
        R"({"createdAt":"1","resourceId":"pod-1","attributes":{"k":{"k":{"k":{"k":{"k":{"b":1,"a":2}}}}}}},)" +
        R"({"createdAt":9223372036854775808,"instance":"2","process":"p"},)" +
        "{\"message\":\"bad \xEF\xBF\xBD byte\",\"level\":\"\xC3\x9F\"}, 7, \"text\", null, [1,{\"b\":0,\"a\":0}] ]";
    // Invalid UTF-8 reaches the reader only after the lossy repair, as query_logs does.
    std::string raw = body;
    raw.replace(raw.find("\xEF\xBF\xBD"), 3, "\xFF\xC3");
    const std::pair<std::string, std::size_t> cases[] = {{body, 9}, {utf8_lossy(raw), 9}, {utf8_lossy(body + "\xFF"), 0}};
    for (const auto& [text, rows] : cases) {
        const auto tree = page_from_response(200, std::nullopt, std::nullopt, text);
        const auto stream = page_from_response_text(200, std::nullopt, std::nullopt, text);
        ASSERT_TRUE(tree && stream);
        EXPECT_EQ(tree->rows.size(), rows);
        EXPECT_EQ(stream->row_count(), tree->rows.size());
        for (const bool json : {true, false})
            for (const bool utc : {true, false}) {
                std::string a, b;
                logs::render_rows(a, *tree, json, true, utc);
                logs::render_rows(b, *stream, json, true, utc);
                EXPECT_EQ(a, b);
            }
    }
    // Texts the tree parser refuses give no rows either way.
    for (const std::string& bad : {std::string("[{\"a\":1}\0]", 10), std::string(600, '[') + std::string(600, ']'),
                                  std::string("[1e400]"), std::string("[\"\\udc00\"]"), std::string("[01]")}) {
        EXPECT_EQ(page_from_response_text(200, std::nullopt, std::nullopt, bad)->row_count(), 0u) << bad;
        EXPECT_TRUE(page_from_response(200, std::nullopt, std::nullopt, bad)->rows.empty()) << bad;
    }
}

}  // namespace
}  // namespace quarn
