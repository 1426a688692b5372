/*
 * Tests the log client: time and level parsing, the query and stats URLs, failure kinds, turning a
 * response into a Page, and rendering rows as aligned text or JSON. They also cover the stats and
 * table renderers and the follow and context loops, whose fetch, sleep, print and clock functions
 * are injected. Pages are built as array text through page_of and read back through rows_of, so
 * each test takes the text path a server answer would. The follow tests trace since, dedup by id
 * and the may-miss flag through scripted answers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.hpp"
#include "logs/query.hpp"
#include "logs/rows.hpp"
#include "logs/sql_table.hpp"
#include "logs/stats.hpp"
#include "app/logs.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// The analytics renderers over an answer's text, as the server would send the tree `answer`.
JsonText answer_text(const JsonValue& answer) { return JsonText{dump_json(answer)}; }
// The no-op drain leaves the whole rendering in out, so a test can compare it at once.
std::string render_stats_of(const JsonValue& answer) {
    std::string out;
    logs::render_stats(out, answer_text(answer), [](std::string&) {});
    return out;
}
std::string render_table_of(const JsonValue& answer) {
    std::string out;
    logs::render_table(out, answer_text(answer), [](std::string&) {});
    return out;
}
std::optional<std::string> analytic_cost_line_of(const JsonValue& answer) {
    return logs::analytic_cost_line(answer_text(answer));
}

using logs::LogQuery;
using logs::Page;

// Instants are nanoseconds since the epoch, kS to a second; a fixed now gives relative times exact
// expected values.
constexpr logs::Instant kNow = 1'700'000'000'000'000'000;
constexpr logs::Instant kS = 1'000'000'000;
const logs::Instant kNoon = *logs::parse_rfc3339("2024-05-01T12:00:00Z");

// A page of these rows, as a server would send them.
Page page_of(const std::vector<JsonValue>& rows) {
    // Rows are joined with commas and no spaces. The result of page_of_text is dereferenced
    // unchecked, which relies on append_json writing each row as valid JSON.
    std::string text = "[";
    for (const auto& row : rows) {
        if (text.size() > 1) text.push_back(',');
        append_json(text, row);
    }
    text.push_back(']');
    return std::move(*logs::page_of_text(std::move(text)));
}

// The rows of a page read back as trees, newest first.
std::vector<JsonValue> rows_of(const Page& page) {
    std::vector<JsonValue> rows;
    logs::for_each_row(page, false, [&](std::string_view row) {
        rows.push_back(parse_json(row));
        // Returning true asks for the next row, so all rows of the page are read.
        return true;
    });
    return rows;
}

TEST(LogsParseTime, Forms) {
    // Durations count back from now in s, m, h or d, a leading - counts forward, and blanks around
    // the spec are trimmed. An eleven-digit number is a raw instant. RFC 3339 accepts a space for
    // T and offsets with or without a colon: 14:00+02:00 is 12:00Z. Fractions are cut to
    // nanoseconds, text after Z is ignored, second 60 is the next minute, and 31 February 2023
    // becomes 3 March.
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
    // Shapes outside those forms get the generic message. A spec ending in another character names
    // it as the unit, so ten digits fail on 0 and 5é on the whole character é. Results beyond the
    // signed 64-bit nanosecond span, about 106751 days either side of 1970, are errors, so
    // -106752d is just past it.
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
        // gtest evaluates the streamed *got only when the assertion fails, that is, when got holds
        // a value.
        ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
        EXPECT_EQ(got.error(), want) << spec;
    }
}

TEST(LogsParseTime, HourMinuteAndRfcOutput) {
    // HH:MM names that time on the UTC day of now. 09:30 at noon plus 5 s is 150 minutes before
    // noon, and 23:59 lies ahead of noon. A one-digit hour is not this form and falls to
    // parse_time, as durations do.
    EXPECT_EQ(*logs::parse_log_time("09:30", kNoon + 5 * kS), kNoon - 150 * 60 * kS);
    EXPECT_EQ(*logs::parse_log_time("23:59", kNoon), kNoon + (11 * 3600 + 59 * 60) * kS);
    EXPECT_EQ(logs::parse_log_time("24:00", kNow).error(), "not a time of day: '24:00'");
    EXPECT_EQ(logs::parse_log_time("12:60", kNow).error(), "not a time of day: '12:60'");
    EXPECT_EQ(logs::parse_log_time("9:30", kNow).error(), "not a duration or timestamp: '9:30'");
    EXPECT_EQ(*logs::parse_log_time("2h", kNow), kNow - 7200 * kS);

    // rfc3339 writes milliseconds, cutting toward the earlier instant: -1 ns gives .999 of the
    // second before the epoch.
    EXPECT_EQ(logs::rfc3339(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(logs::rfc3339(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(logs::rfc3339(1'500'000'000), "1970-01-01T00:00:01.500Z");
    EXPECT_EQ(logs::rfc3339(1700000000123456789), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(logs::rfc3339(INT64_MAX), "2262-04-11T23:47:16.854Z");
    EXPECT_EQ(logs::rfc3339(INT64_MIN), "1677-09-21T00:12:43.145Z");
    // Both ends are reached exactly with nine fraction digits, and one nanosecond past either
    // fails. The millisecond text written for INT64_MIN lies before the range and does not parse
    // back.
    EXPECT_EQ(logs::parse_rfc3339("1677-09-21T00:12:43.145224192Z"), INT64_MIN);
    EXPECT_EQ(logs::parse_rfc3339("2262-04-11T23:47:16.854775807Z"), INT64_MAX);
    EXPECT_FALSE(logs::parse_rfc3339("1677-09-21T00:12:43.145Z"));  // a hair before the range
    EXPECT_FALSE(logs::parse_rfc3339("2262-04-11T23:47:16.854775808Z"));
}

TEST(LogsLevels, SeverityAndFilter) {
    // Names are matched exactly in lower case; synonyms share a number, and any other name, Error
    // and the empty one included, gets 9.
    const std::pair<const char*, std::int64_t> sev[] = {
        {"trace", 1}, {"debug", 5}, {"info", 9}, {"warn", 13}, {"warning", 13}, {"err", 17}, {"error", 17},
        {"fatal", 21}, {"crit", 21}, {"critical", 21}, {"Error", 9}, {"", 9}, {"nonsense", 9}};
    for (const auto& [name, want] : sev) EXPECT_EQ(logs::severity_of(name), want) << name;

    using K = logs::LevelFilter::Kind;
    struct Case { const char* in; K kind; const char* exact; std::int64_t at_least; };
    // parse_level lower-cases first, so Warn+ gives 13. A trailing + asks for at least that
    // severity, with unknown names and a bare + giving 9. Anything else is an exact name, blanks
    // kept.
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
    // query_url writes the scope, then excludeAudit=true and limit (200 unless set), then each set
    // field in a fixed order; an empty level still appears as level=, and negative numbers pass
    // unchanged.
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
    // Values are percent-encoded byte by byte, UTF-8 included. In the cursor a % that starts two
    // hex digits is kept, so %3D stays, while %zz and a trailing %4 get %25.
    const std::string tail =
        "excludeAudit=true&limit=-5&level=&source=a%26b&stream=x%3Dy&process=we%20b&instance=2&component=vmm"
        "&nodeId=n%C3%B6de&q=50%25&cursor=abc%3D%26z%25zz%254&severityMin=13&since=-1&until=7";
    // A resource scope is sent as scope=project, with the project in scopeId (where / is encoded)
    // plus a resource parameter.
    EXPECT_EQ(logs::query_url(logs::scope::Resource{"p/1", "pod a"}, all),
              "/v1/logs?scope=project&scopeId=p%2F1&resource=pod%20a&" + tail);
    EXPECT_EQ(logs::query_url(logs::scope::Project{"p"}, all), "/v1/logs?scope=project&scopeId=p&" + tail);
    // stats_url puts its third argument where the limit goes and keeps the rest; SIZE_MAX is
    // written in full.
    EXPECT_EQ(logs::stats_url(logs::scope::Project{"p"}, all, 60),
              "/v1/logs/stats?scope=project&scopeId=p&" +
                  std::string(tail).replace(tail.find("limit=-5"), 8, "limit=60"));
    EXPECT_EQ(logs::stats_url(logs::scope::Platform{}, LogQuery{}, SIZE_MAX),
              "/v1/logs/stats?scope=platform&excludeAudit=true&limit=18446744073709551615");
}

// A cursor printed from a link and passed back is sent byte for byte as the link held it;
// only what a query value cannot hold is escaped.
TEST(LogsQueryUrl, CursorSentAsTheLinkHeldIt) {
    // A % followed by two hex digits, as in %2B, is sent as those three characters. + / = : @ ?
    // and the other listed marks pass raw. Space, &, #, quotes, angle brackets and non-ASCII bytes
    // are encoded.
    const std::pair<const char*, const char*> cases[] = {
        {"ab+c/d==", "ab+c/d=="}, {"a%2Bb", "a%2Bb"}, {"x:y@z?w!$'()*,;~._-", "x:y@z?w!$'()*,;~._-"},
        {"a b&c#d", "a%20b%26c%23d"}, {"50%", "50%25"}, {"%g1", "%25g1"}, {"\xC3\xA9\"<>", "%C3%A9%22%3C%3E"},
    };
    for (const auto& [cursor, sent] : cases) {
        LogQuery q;
        q.cursor = cursor;
        const std::string url = logs::query_url(logs::scope::Platform{}, q);
        EXPECT_EQ(url.substr(url.find("&cursor=") + 8), sent) << cursor;
    }
    LogQuery q;
    // cursor_from_link returns the cursor as the link spells it, + and = untouched, so the request
    // repeats it byte for byte.
    q.cursor = logs::cursor_from_link("</v1/logs?cursor=ab+c/d==&limit=5>; rel=\"next\"");
    EXPECT_TRUE(logs::query_url(logs::scope::Platform{}, q).ends_with("&cursor=ab+c/d=="));
}

TEST(LogsExitFor, Table) {
    struct Case { int status; const char* code; int want; };
    // 429 gives 9 with or without a code. 403 with quota_exceeded and 402 with scan_budget give 9;
    // codes are compared exactly, so 402 with Quota falls back to 1. Then 400 and 422 give 2, 401
    // and 403 give 3, 404 gives 4, 409 and 412 give 5, and 500 gives 1.
    const Case cases[] = {{429, nullptr, 9}, {429, "x", 9}, {403, "quota_exceeded", 9}, {402, "scan_budget", 9},
                          {402, "Quota", 1}, {422, nullptr, 2}, {400, nullptr, 2}, {401, nullptr, 3},
                          {403, nullptr, 3}, {404, nullptr, 4}, {409, nullptr, 5}, {412, "x", 5}, {500, nullptr, 1}};
    for (const auto& c : cases) {
        std::optional<std::string_view> code;
        if (c.code) code = c.code;
        EXPECT_EQ(static_cast<int>(log_failure_kind(c.status, code)), c.want) << c.status;
    }
}

TEST(LogsResponse, LinkMetaAndFailures) {
    // The cursor runs from cursor= to the next &, > or quote, and is taken from the first link
    // only. An unclosed link yields what follows, here nothing, and a link without a cursor gives
    // nullopt.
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

    // The arguments are the status, link header, metadata text and body; the page keeps its rows,
    // cursor and metadata tree.
    auto page = page_from_response(200, "<x?cursor=c1>", R"({"partial":false,"bytesScanned":5})", R"([{"id":"a"}])");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->row_count(), 1u);
    EXPECT_EQ(page->cursor, "c1");
    EXPECT_EQ(page->meta, JsonValue({{"partial", false}, {"bytesScanned", 5}}));
    // Not visible ASCII, or not JSON: counts as absent.
    page = page_from_response(200, "<x?cursor=c\x01>", "{bad", R"({"rows":[]})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->row_count(), 0u);
    EXPECT_FALSE(page->cursor);
    EXPECT_FALSE(page->meta);
    // Metadata with a non-ASCII byte is dropped as well, even when it is valid JSON.
    EXPECT_FALSE(page_from_response(200, std::nullopt, "{\"a\":\"\xC3\xA9\"}", "[]")->meta);

    struct Fail { int status; const char* body; ErrorKind kind; const char* message; };
    // The message is the server's detail when that is a string, otherwise HTTP, the status and its
    // reason phrase. A code that is not a string is ignored, so 404 stays NotFound.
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
    // The columns are the time as HH:MM:SS (or RFC 3339 with milliseconds when the last argument
    // is true), the level upper-cased and padded to six, the source as process/instance padded to
    // fourteen, then the message. With colour the level is wrapped in an ANSI colour and a reset.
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
    // Missing or non-object rows show 00:00:00, INFO and -. Colour is looked up by exact name, so
    // Error gets only the reset. A string instance is left out, component beats resourceId, and a
    // long source takes one space. Padding counts characters, so straße grows to seven. A
    // createdAt that is not a signed 64-bit integer shows 00:00:00, and -1 shows the second before
    // midnight.
    for (const auto& c : cases) EXPECT_EQ(logs::render_row(JsonValue::parse(c.row), c.colour, false), c.want) << c.row;
}

TEST(LogsRows, JsonRowAndSchema) {
    // ts is createdAt and time its RFC 3339 text; id and attributes are null when the row lacks
    // them.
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
    // The text writer must match dump_json of json_row byte for byte, even for non-object rows and
    // createdAt past int64 or fractional.
    for (const char* text : odd) {
        const JsonValue r = JsonValue::parse(text);
        std::string fast;
        logs::append_json_row(fast, r);
        EXPECT_EQ(fast, dump_json(logs::json_row(r))) << text;
    }
    // A createdAt that is not an integer is copied into ts as it came, and time is null.
    EXPECT_TRUE(logs::json_row(JsonValue::parse(odd[0]))["time"].is_null());
    EXPECT_EQ(logs::json_row(JsonValue::parse(odd[0]))["ts"], "x");

    const JsonValue schema = logs::row_schema();
    // The schema covers each member json_row writes; attributes may be an object or null.
    EXPECT_EQ(schema["properties"].size(), 18u);
    for (auto it = row.begin(); it != row.end(); ++it) EXPECT_TRUE(schema["properties"].contains(it.key())) << it.key();
    EXPECT_EQ(schema["properties"]["attributes"]["type"], JsonValue::parse(R"(["object","null"])"));
    EXPECT_EQ(schema["required"], JsonValue::parse(R"(["id","ts","level","message"])"));
}

TEST(LogsRows, CostLinesAndMeta) {
    // Below 1024 a size is shown in bytes, then in KB to one decimal, so 1048575 rounds up to
    // 1024.0 KB. MB is the largest unit, so 5 GiB is 5120.0 MB.
    const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"},
                                                           {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                                                           {5ull << 30, "5120.0 MB"}};
    for (const auto& [b, want] : sizes) EXPECT_EQ(logs::size_text(b), want);

    Page page = page_of(std::vector<JsonValue>(5, JsonValue::object()));
    // cost_line needs both segment counts in the metadata. A negative count shows 0 and a string
    // byte count shows 0 B. Any cursor, even an empty one, adds the truncation warning.
    EXPECT_FALSE(logs::cost_line(page));
    page.meta = JsonValue::parse(R"({"segmentsFetched":3,"segmentsListed":10,"bytesScanned":2048})");
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 3/10 segments (2.0 KB)");
    page.cursor = "";
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 3/10 segments (2.0 KB) · ⚠ truncated — pass --cursor to continue");
    page.meta = JsonValue::parse(R"({"bytesScanned":99})");
    EXPECT_FALSE(logs::cost_line(page));
    page.meta = JsonValue::parse(R"({"segmentsFetched":-1,"segmentsListed":1,"bytesScanned":"9"})");
    EXPECT_EQ(logs::cost_line(page), "5 rows · scanned 0/1 segments (0 B) · ⚠ truncated — pass --cursor to continue");

    // analytic_cost_line needs an object with a meta member; a null one reads as zeros, and
    // partial:true adds the budget warning.
    EXPECT_EQ(analytic_cost_line_of(JsonValue::parse(R"({"meta":null})")), "scanned 0/0 segments (0 B)");
    EXPECT_FALSE(analytic_cost_line_of(JsonValue::parse(R"({"rows":[]})")));
    EXPECT_FALSE(analytic_cost_line_of(JsonValue::parse(R"([{"meta":1}])")));
    EXPECT_EQ(analytic_cost_line_of(JsonValue::parse(R"({"meta":{"segmentsFetched":1,"segmentsListed":2,"partial":true}})")),
              "scanned 1/2 segments (0 B) · ⚠ the scan budget bit — this answer covers only part of the window");

    Page p;
    // partial() holds only for the boolean true, not the string.
    EXPECT_FALSE(p.partial());
    p.meta = JsonValue::parse(R"({"partial":"true"})");
    EXPECT_FALSE(p.partial());
    p.meta = JsonValue::parse(R"({"partial":true})");
    EXPECT_TRUE(p.partial());

    LogQuery q;
    q.since = 0;
    // Keys are sorted; cursor and until are null when absent, since is RFC 3339, rows is the
    // page's count, and a project scope writes project instead of id.
    EXPECT_EQ(dump_json(logs::stderr_meta(logs::scope::Resource{"p", "pod"}, q, p)),
              R"({"cursor":null,"meta":{"partial":true},"partial":true,"rows":0,)"
              R"("scope":{"id":"pod","kind":"resource"},"since":"1970-01-01T00:00:00.000Z","until":null})");
    EXPECT_EQ(dump_json(logs::stderr_meta(logs::scope::Project{"p"}, LogQuery{}, Page{}))
                  .find(R"("scope":{"kind":"project","project":"p"})") != std::string::npos, true);
}

TEST(LogsStats, RenderStats) {
    // The sparkline has one block per bucket scaled to the peak: 0 of 8 is blank, 2 is low and 8
    // is full. After it come since → until with the peak, the row total, and each facet's values
    // by count.
    EXPECT_EQ(render_stats_of(JsonValue::parse(
                  R"({"buckets":[{"total":0},{"total":2},{"total":8}],"total":10,"since":0,"until":60000000000,)"
                  R"("facets":{"level":{"error":3,"info":7}}})")),
              " ▃█\n1970-01-01T00:00:00.000Z  →  1970-01-01T00:01:00.000Z   (peak 8/bucket)\n10 rows\n"
              "  level      info 7 · error 3\n");
    // A null answer, or buckets that peak at zero, print only the row total.
    EXPECT_EQ(render_stats_of(nullptr), "0 rows\n");
    EXPECT_EQ(render_stats_of(JsonValue::parse(R"({"buckets":[{"total":0}],"total":3})")), "3 rows\n");
    // Buckets that are not objects, or have negative totals, show blank; a since that is not an
    // integer gives an empty time.
    EXPECT_EQ(render_stats_of(JsonValue::parse(R"({"buckets":[{"total":1},{"total":100},3,{"total":-2}],"since":"x"})")),
              "▁█  \n  →     (peak 100/bucket)\n0 rows\n");
    // Facet names pad to ten characters, and longer ones take one space. Six values show, highest
    // first, with ties in byte order (B before a). Non-number values and non-object facets are
    // skipped, and values are escaped.
    EXPECT_EQ(render_stats_of(JsonValue::parse(
                  R"({"facets":{"a_long_facet_name":{"v1":1,"v2":2,"v3":3,"v4":4,"v5":5,"v6":6,"v7":7,"v8":"x"},)"
                  R"("b":{"a":1,"B":1,"c\u001b":2},"c":5}})")),
              "0 rows\n  a_long_facet_name v7 7 · v6 6 · v5 5 · v4 4 · v3 3 · v2 2\n  b          c\\x1b 2 · B 1 · a 1\n");
}

TEST(LogsStats, RenderTable) {
    // A header, a rule of ─ as wide as each column, then one line per row. Columns are two spaces
    // apart and the last is padded too. Null or missing cells, and every cell of a non-object row,
    // show —. A non-string column name is left out.
    EXPECT_EQ(render_table_of(JsonValue::parse(
                  R"({"columns":["level","n"],"rows":[{"level":"error","n":3},{"level":null}]})")),
              "level  n\n─────  ─\nerror  3\n—      —\n");
    EXPECT_EQ(render_table_of(JsonValue::parse(R"({"columns":["a",1,"b"],"rows":[{"a":{"a":1},"b":3.5},[1]]})")),
              "a        b  \n───────  ───\n{\"a\":1}  3.5\n—        —  \n");
    // Without columns, the header, the rule and both row lines are empty.
    EXPECT_EQ(render_table_of(JsonValue::parse(R"({"rows":[1,2]})")), "\n\n\n\n");
    // Both the 70-character name and the 75-character cell are cut to 60.
    const std::string cell(75, 'x'), name(70, 'n');
    const std::string out = render_table_of(JsonValue{{"columns", {name}}, {"rows", {{{name, cell}}}}});
    EXPECT_EQ(out, std::string(60, 'n') + "\n" + [] { std::string r; for (int i = 0; i < 60; ++i) r += "─"; return r; }() +
                       "\n" + std::string(60, 'x') + "\n");
    // Widths count characters: é is one wide, and the escaped newline makes the cell four wide.
    EXPECT_EQ(render_table_of(JsonValue::parse(R"({"columns":["é"],"rows":[{"é":"a\nb"}]})")), "é   \n────\na\\nb\n");
}

// A cell of any type reaches the terminal escaped: an object's or array's JSON text holds
// C1 characters and DEL as they are.
TEST(LogsStats, RenderTableEscapesObjectAndArrayCells) {
    const std::string out = render_table_of(JsonValue::parse(
        R"({"columns":["o","a"],"rows":[{"o":{"x":"\u009b2J\u007f"},"a":["\u009d0;pwned\u009c"]}]})"));
    const std::string object = R"({"x":"\u009b2J\x7f"})", array = R"(["\u009d0;pwned\u009c"])";
    auto rule = [](std::size_t n) { std::string r; for (std::size_t i = 0; i < n; ++i) r += "─"; return r; };
    EXPECT_EQ(out, "o" + std::string(19, ' ') + "  a" + std::string(22, ' ') + "\n" + rule(20) + "  " + rule(23) + "\n" +
                       object + "  " + array + "\n");
}

// id and resourceId are added only when given, so nullptr makes an id-less row.
JsonValue row(const char* id, std::int64_t at, const char* resource = nullptr) {
    JsonValue r = {{"createdAt", at}};
    if (id) r["id"] = id;
    if (resource) r["resourceId"] = resource;
    return r;
}

TEST(LogsFollow, LoopTable) {
    const Page first = page_of({row("b", 20), row("a", 10)});
    // Each request asks since one past the newest createdAt seen, starting at 21, without until or
    // cursor, with the base limit. A partial page of only seen rows is still printed, empty, with
    // may_miss. The full page of four sets may_miss too. An id-less row prints each time it
    // returns, and the older row leaves since at 51.
    std::vector<PageResult> answers;
    {
        Page p1 = page_of({row("c", 30), row("b", 20), row(nullptr, 25)});  // one new, one repeated, one without id
        // only rows already printed, but the page says partial: rows may be missing
        Page p2 = page_of({row("c", 30)});
        p2.meta = JsonValue{{"partial", true}};
        // a full page (limit 4): rows may be missing
        Page p3 = page_of({row("e", 50), row("d", 40), row("f", 35), row("g", 33)});
        // the id-less row comes back and is printed again; an older row does not move newest back
        Page p4 = page_of({row(nullptr, 25), row("old", 1)});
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
        first, base, kNow, kNow,
        [&](const LogQuery& q) { asked.push_back(q); return answers.at(next++); },
        [&](std::chrono::seconds s) { EXPECT_EQ(s, std::chrono::seconds(2)); ++sleeps; },
        [&](const Page& p, const LogQuery&, bool may_miss) {
            printed.emplace_back(rows_of(p), may_miss);
            // The printed page says partial exactly when may_miss is set, the full page of four
            // included.
            EXPECT_EQ(p.partial(), may_miss);
        },
        [] { return kNow; });
    // The fifth fetch's error ends the loop and is returned; a sleep precedes each of the five
    // fetches.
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
    Page first = page_of({JsonValue{{"createdAt", "x"}}});
    std::optional<logs::Instant> since;
    const auto no_print = [](const Page&, const LogQuery&, bool) {};
    follow_loop(first, LogQuery{}, kNow, kNow + 5,
                [&](const LogQuery& q) -> PageResult { since = q.since; return std::unexpected(CliError{}); },
                [](std::chrono::seconds) {}, no_print, [] { return kNow; });
    EXPECT_EQ(since, kNow + 1);
    // Past a row at the newest representable time the tail goes on, the window held there
    // (and at the time the previous request was sent, which is earlier).
    first = page_of({row("a", INT64_MAX)});
    std::vector<logs::Instant> asked;
    const CliError err = follow_loop(
        first, LogQuery{}, kNow, INT64_MAX,
        [&](const LogQuery& q) -> PageResult {
            // since stays at INT64_MAX instead of moving past it.
            asked.push_back(*q.since);
            if (asked.size() < 3) return page_of({row("a", INT64_MAX)});
            return std::unexpected(CliError{"gone", ErrorKind::Network});
        },
        [](std::chrono::seconds) {}, no_print, [] { return INT64_MAX; });
    EXPECT_EQ(err.kind, ErrorKind::Network);
    EXPECT_EQ(asked, (std::vector<logs::Instant>(3, INT64_MAX)));
}

// A row stamped in the future (a drifting producer clock) never moves `since` past the time
// the previous request was sent, and is printed once.
TEST(LogsFollow, FutureRowDoesNotStopTheTail) {
    // The first since is kNow + 1, not past the 2100 row. After each 2 s sleep since follows the
    // clock to kNow + 2 s, then kNow + 4 s, even though b arrived at kNow + 3 s. Pages that dedup
    // leaves empty and are not partial are not printed, so only b's page is.
    const logs::Instant k2100 = *logs::parse_rfc3339("2100-01-01T00:00:00Z");
    const Page first = page_of({row("future", k2100), row("a", kNow - 5)});
    std::vector<PageResult> answers = {
        page_of({row("future", k2100)}),
        page_of({row("b", kNow + 3 * kS), row("future", k2100)}),
        std::unexpected(CliError{"gone", ErrorKind::Network}),
    };
    std::vector<logs::Instant> asked;
    std::vector<std::vector<JsonValue>> printed;
    logs::Instant clock = kNow;
    std::size_t next = 0;
    follow_loop(first, LogQuery{}, kNow, kNow + 1,
                [&](const LogQuery& q) { asked.push_back(*q.since); return answers.at(next++); },
                [&](std::chrono::seconds) { clock += 2 * kS; },
                [&](const Page& p, const LogQuery&, bool) { printed.push_back(rows_of(p)); },
                [&] { return clock; });
    EXPECT_EQ(asked, (std::vector<logs::Instant>{kNow + 1, kNow + 2 * kS, kNow + 4 * kS}));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], (std::vector<JsonValue>{row("b", kNow + 3 * kS)}));
}

TEST(LogsContext, ExpandMergeOrderAndCap) {
    // Only rows with a resourceId are hits; the row without one and the string are not expanded.
    const Page first = page_of({row("h1", 100, "pod-a"), JsonValue{{"createdAt", 5}}, row("h2", 90, "pod-b"), JsonValue("x")});
    std::vector<std::pair<logs::LogScope, LogQuery>> asked;
    const FetchStep fetch = [&](const logs::LogScope& s, const LogQuery& q) -> PageResult {
        asked.emplace_back(s, q);
        Page p;
        if (asked.size() == 1) {
            p = page_of({row("x", 101), row("shared", 95), JsonValue{{"createdAt", "z"}, {"n", 1}}});
            p.meta = JsonValue{{"segmentsFetched", 1}};
            p.cursor = "ignored";
        } else {
            p = page_of({row("shared", 95), row(nullptr, 95), row("y", 80)});
            p.meta = JsonValue{{"segmentsFetched", 2}};
        }
        return p;
    };
    // With window 10 and limit 7, each hit is re-queried on its own resource over createdAt ± 10,
    // so h1 at 100 asks 90 to 110, without the text query.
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
    // Answers are merged newest first with duplicate ids dropped. Id-less rows stay, and the row
    // with a string createdAt goes last. The hits themselves are absent, and meta keeps the first
    // answer's count of 1 rather than adding the 2.
    std::vector<std::string> order;
    for (const auto& r : rows_of(*page)) order.push_back(r.contains("id") ? r["id"].get<std::string>() : "-");
    EXPECT_EQ(order, (std::vector<std::string>{"x", "shared", "-", "y", "-"}));

    // 25 hits: only the first 20 expand, and the result says partial.
    std::vector<JsonValue> hits;
    for (int i = 0; i < 25; ++i) hits.push_back(row(nullptr, 1000 - i, "pod"));
    const Page many = page_of(hits);
    int calls = 0;
    // Each re-query returns an empty page, so only the cap makes this result partial.
    page = expand_context([&](const logs::LogScope&, const LogQuery&) -> PageResult { ++calls; return Page{}; },
                          logs::scope::Platform{}, many, 1, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(calls, 20);
    EXPECT_EQ(page->meta, (JsonValue{{"partial", true}}));

    // Platform re-queries filter by node; a window that overflows is a usage error.
    const Page edge = page_of({JsonValue{{"createdAt", INT64_MAX - 1}, {"resourceId", "r"}, {"nodeId", "n1"}}});
    page = expand_context([&](const logs::LogScope& s, const LogQuery& q) -> PageResult {
        EXPECT_TRUE(std::holds_alternative<logs::scope::Platform>(s));
        EXPECT_EQ(q.node_id, "n1");
        return Page{};
    }, logs::scope::Platform{}, edge, 1, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->meta, (JsonValue{{"partial", false}}));
    // Window 1 from INT64_MAX - 1 ends at INT64_MAX; window 5 would pass it.
    page = expand_context([](const logs::LogScope&, const LogQuery&) -> PageResult { return Page{}; },
                          logs::scope::Platform{}, edge, 5, 1);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ErrorKind::Usage);
}

TEST(LogsFollow, DedupHelpers) {
    const Page rows = page_of({row("a", 3), row(nullptr, 9), JsonValue{{"id", 5}, {"createdAt", 2.5}}, JsonValue(1)});
    // The largest integer createdAt is 9; the float 2.5 and non-objects are skipped, and with none
    // an integer the result is nullopt.
    EXPECT_EQ(newest_created_at(rows), 9);
    EXPECT_FALSE(newest_created_at(page_of({JsonValue{{"createdAt", "1"}}})));
    // Only string ids are collected, so the integer id 5 is not.
    IdSet seen = collect_row_ids(rows);
    EXPECT_EQ(seen, (IdSet{"a"}));
    // A row stays when its id is unseen, and that id then joins seen, so the second b is dropped;
    // id-less rows stay.
    auto kept = dedup_rows_by_id(page_of({row("a", 1), row("b", 2), row("b", 3), row(nullptr, 4)}), seen);
    EXPECT_EQ(rows_of(kept), (std::vector<JsonValue>{row("b", 2), row(nullptr, 4)}));
    EXPECT_EQ(seen, (IdSet{"a", "b"}));
    // Rows move within the text, spaces and all; a page of only seen rows is empty.
    auto spaced = page_from_response(200, std::nullopt, std::nullopt, " [ {\"id\":\"a\"} ,\n{\"id\":\"c\"} , 7 ] ");
    // The non-object 7 has no id and is kept.
    kept = dedup_rows_by_id(std::move(*spaced), seen);
    EXPECT_EQ(rows_of(kept), (std::vector<JsonValue>{JsonValue{{"id", "c"}}, JsonValue(7)}));
    EXPECT_EQ(dedup_rows_by_id(page_of({row("a", 1)}), seen).row_count(), 0u);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A page printed from its text writes the same bytes as the tree writes each row, where the
// tree can hold the row.
TEST(LogsRows, TextPageMatchesTreePage) {
    // The body holds escapes, a key given twice, deep attributes, integers at and past both 64-bit
    // ends, -0 forms, and values that are not objects.
    const std::string body = std::string(R"([)") +
        R"({"id":"r\"1","createdAt":1700000000123456789,"level":"warn","process":"w\u00e9b","instance":2,)" +
        R"("message":"tab\there \ud83d\ude00 \u0007 \/ esc\u001b[31m","attributes":{"z":{"b":1,"a":[{"y":2,"x":1}]},)" +
        R"("a":"\u00e9","big":18446744073709551615,"neg":-9223372036854775808,"f":1.50,"e":1E2,"m":-0,"d":-0.0}},)" +
        R"({"id":"dup","id":"dup2","createdAt":-5,"level":"Error","component":"vmm","message":"\u2028"},)" +
        R"({"createdAt":"1","resourceId":"pod-1","attributes":{"k":{"k":{"k":{"k":{"k":{"b":1,"a":2}}}}}}},)" +
        R"({"createdAt":9223372036854775808,"instance":"2","process":"p"},)" +
        "{\"message\":\"bad \xEF\xBF\xBD byte\",\"level\":\"\xC3\x9F\"}, 7, \"text\", null, [1,{\"b\":0,\"a\":0}] ]";
    // Bytes that are not UTF-8 show as U+FFFD, as the tree shows the repaired text.
    std::string raw = body;
    // The replacement character in one message becomes \xFF\xC3, bytes that are not UTF-8;
    // utf8_lossy gives the tree the repaired text to compare with.
    raw.replace(raw.find("\xEF\xBF\xBD"), 3, "\xFF\xC3");
    for (const std::string& text : {body, raw}) {
        const auto page = page_from_response(200, std::nullopt, std::nullopt, text);
        ASSERT_TRUE(page);
        const JsonValue tree = parse_json(utf8_lossy(text));
        ASSERT_EQ(page->row_count(), tree.size());
        for (const bool json : {true, false})
            for (const bool utc : {true, false}) {
                std::string want, got;
                // render_rows writes the array's last row first, so the expected text walks the
                // tree backwards.
                for (std::size_t i = tree.size(); i-- > 0;) {
                    if (json) logs::append_json_row(want, tree[i]);
                    else want += logs::render_row(tree[i], true, utc);
                    want += "\n";
                }
                logs::render_rows(got, *page, json, true, utc);
                EXPECT_EQ(got, want);
            }
    }
}

// Rows are read a block of the index at a time; a block whose lines outgrow what is held for
// reordering them is read again row by row, with the same lines.
TEST(LogsRows, ManyBlocksAndLongLines) {
    std::vector<JsonValue> rows;
    // Rows 7, 57 and 107 are plain numbers, and rows 70 to 73 carry 400000-byte messages, so some
    // blocks outgrow what is held for reordering.
    for (int i = 0; i < 150; ++i) {
        JsonValue row = {{"id", "r" + std::to_string(i)}, {"createdAt", 1'700'000'000'000'000'000 - i},
                         {"process", "web"}, {"instance", i % 3}, {"message", "line " + std::to_string(i)}};
        if (i >= 70 && i < 74) row["message"] = std::string(400'000, 'a' + static_cast<char>(i % 26));
        rows.push_back(i % 50 == 7 ? JsonValue(i) : row);
    }
    const logs::Page page = page_of(rows);
    ASSERT_EQ(page.row_count(), rows.size());
    for (const bool json : {true, false}) {
        std::string want, got;
        for (std::size_t i = rows.size(); i-- > 0;) {
            if (json) logs::append_json_row(want, rows[i]);
            else want += logs::render_row(rows[i], false, true);
            want += "\n";
        }
        logs::render_rows(got, page, json, false, true);
        // EXPECT_TRUE on == keeps gtest from printing megabytes of text on a mismatch.
        EXPECT_TRUE(got == want) << json;
    }
}

// Every row of an array page is shown: numbers no double or 64-bit integer holds keep their
// text, a lone surrogate escape is written as it came (and shows as U+FFFD), a byte that is
// not UTF-8 becomes U+FFFD.
TEST(LogsRows, RowsTheTreeCannotHold) {
    struct Case { std::string row, json_has, line_ends; };
    // Numbers the tree cannot hold, such as 1e400 and 1e-400, keep their text, while 1.50 and
    // 0e-400 are written 1.5 and 0.0. Members stay sorted, and a createdAt past 64 bits stays in
    // ts with time null. Surrogate escapes keep their spelling, and invalid bytes in values and
    // keys become U+FFFD.
    const Case cases[] = {
        {R"({"attributes":{"n":1e400,"m":-1E+999},"message":"m"})", R"("attributes":{"m":-1E+999,"n":1e400})", " m"},
        {R"({"attributes":{"u":1e-400,"z":0e-400,"h":1.50}})", R"("attributes":{"h":1.5,"u":1e-400,"z":0.0})", " "},
        {R"({"message":"\ud800"})", R"("message":"\ud800")", " \xEF\xBF\xBD"},
        {R"({"message":"a\uDC00b\ud83d\ude00\n"})", R"("message":"a\uDC00b)" "\xF0\x9F\x98\x80" R"(\n")",
         " a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80\\n"},
        {R"({"createdAt":18446744073709551617,"message":""})", R"("time":null,"trace_id":null,"ts":18446744073709551617)", " "},
        {R"({"attributes":{"a":-9223372036854775809,"b":123456789012345678901234567890}})",
         R"({"a":-9223372036854775809,"b":123456789012345678901234567890})", " "},
        {"{\"message\":\"x\xFFy\",\"attributes\":{\"k\xFF\":1}}", "\"message\":\"x\xEF\xBF\xBDy\"", " x\xEF\xBF\xBDy"},
        {"{\"attributes\":{\"k\xFF\":1}}", "{\"k\xEF\xBF\xBD\":1}", " "},
    };
    for (const auto& c : cases) {
        // Rows print last first, so the row under test gives the second line, between the two
        // plain ones.
        const std::string body = R"([{"id":"a"},)" + c.row + R"(,{"id":"c"}])";
        const auto page = page_from_response(200, std::nullopt, std::nullopt, body);
        ASSERT_TRUE(page) << c.row;
        EXPECT_EQ(page->row_count(), 3u) << c.row;
        std::string json, human;
        logs::render_rows(json, *page, true, false, false);
        logs::render_rows(human, *page, false, false, false);
        EXPECT_NE(json.find(c.json_has), std::string::npos) << c.row << "\n" << json;
        const std::string second = human.substr(human.find('\n') + 1);
        EXPECT_EQ(second.substr(0, second.find('\n')).ends_with(c.line_ends), true) << c.row << "\n" << human;
    }
}

// A 2xx body that is not JSON at all is an error naming the problem; JSON of another kind, and an
// empty answer, are an empty page.
TEST(LogsResponse, UnreadablePage) {
    // Offsets count from zero: x in [1] x is byte 4, and a leading zero makes the 1 in [01]
    // unexpected at byte 2.
    const std::pair<std::string, const char*> bad[] = {
        {"[1,", "the log page is not JSON: it ends early, after 3 bytes"},
        {"[1] x", "the log page is not JSON: unexpected byte 0x78 at offset 4"},
        {"[\xFF]", "the log page is not JSON: unexpected byte 0xff at offset 1"},
        {std::string("[{\"a\":1}\0]", 10), "the log page is not JSON: unexpected byte 0x00 at offset 8"},
        {std::string(600, '[') + std::string(600, ']'), "the log page is not JSON: nested deeper than 512 levels"},
        {"[01]", "the log page is not JSON: unexpected byte 0x31 at offset 2"},
    };
    for (const auto& [body, message] : bad) {
        const auto page = page_from_response(200, std::nullopt, std::nullopt, body);
        ASSERT_FALSE(page) << body;
        EXPECT_EQ(page.error().kind, ErrorKind::Failure);
        EXPECT_EQ(page.error().message, message);
    }
    // JSON that is not an array, and an empty or blank body, give an empty page rather than an
    // error.
    for (const char* other : {R"({"rows":[1]})", "null", "[]", " 7 ", "", " \r\n"})
        EXPECT_EQ(page_from_response(200, std::nullopt, std::nullopt, other)->row_count(), 0u) << other;
}

// A metadata member the tree cannot hold hides only itself: "partial" is never lost.
TEST(LogsResponse, MetaMembersThatCanBeRead) {
    // bytesScanned as 1e400 and the lone surrogate in x are dropped; the other members stay.
    const auto page = page_from_response(200, std::nullopt,
                                         R"({"partial":true,"segmentsFetched":2,"bytesScanned":1e400,"x":"\ud800"})", "[]");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->meta, (JsonValue{{"partial", true}, {"segmentsFetched", 2}}));
    EXPECT_TRUE(page->partial());
    // Metadata text that is not whole JSON gives no meta at all.
    EXPECT_FALSE(page_from_response(200, std::nullopt, R"({"partial":true,)", "[]")->meta);
}

TEST(LogsRows, LevelFullUpperCase) {
    // Upper-casing follows full Unicode mappings. ß and the fi ligature grow to two letters and ΐ
    // to three code points. ǅ and ǆ both give Ǆ, final sigma gives Σ, micro sign gives capital Mu,
    // and letters beyond the Basic Multilingual Plane are mapped too.
    const std::pair<const char*, const char*> cases[] = {
        {"błąd", "BŁĄD"}, {"ß", "SS"}, {"ﬁ", "FI"}, {"ǆ", "Ǆ"}, {"µ", "Μ"}, {"ς", "Σ"}, {"ő", "Ő"},
        {"ΐ", "\u0399\u0308\u0301"}, {"ǅ", "Ǆ"}, {"𐐨", "𐐀"}, {"warn", "WARN"},
    };
    for (const auto& [level, want] : cases) {
        const std::string line = logs::render_row(JsonValue{{"level", level}}, false, false);
        // The level starts at byte 9, after HH:MM:SS and a space, and ends at the next space.
        EXPECT_EQ(line.substr(9, line.find(' ', 9) - 9), want) << level;
    }
}

TEST(LogsTable, ColumnsByWholeName) {
    // A column name holding a NUL is matched as all three bytes, not cut at the NUL.
    const std::string nul("a\0b", 3);
    const std::string out = render_table_of(JsonValue{{"columns", {"a", nul}}, {"rows", {{{"a", 1}, {nul, 2}}}}});
    // The last line holds 1 under a, then 2 padded to six characters under the NUL name.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "1  2     \n");
}

}  // namespace
}  // namespace quarn
