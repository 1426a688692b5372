// The logs verbs' dispatcher (the options made a scope and a query, then one branch per verb;
// `stats` is a few lines and lives here) and what the verbs share: the rows request and its
// answer, the metadata header, and the writing of rows and of analytics answers.
#include "app/logs.hpp"

#include <algorithm>
#include <unistd.h>

#include "app/logs_local.hpp"
#include "app_toml.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "json_stream.hpp"
#include "logs/stats.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using logs::LogQuery;
using logs::LogScope;
using logs::Page;

// One hour in nanoseconds (3600 × 10^9), the Instant unit used here; the default window starts
// this far before now.
constexpr Instant kHour = 3'600'000'000'000;
// 1 MiB: the output buffer is written away each time it reaches this size.
constexpr std::size_t kWriteChunk = 1 << 20;

// Writes `text` away once it holds a chunk, a line cut short included: a single row or answer
// may be most of a page, and is never held whole on its way out.
void write_away(std::string& text) {
    // Below a chunk the text stays buffered; the caller writes whatever remains at the end.
    if (text.size() < kWriteChunk) return;
    out::write_stdout(text);
    out::flush_stdout();
    text.clear();
}

// Only tab and bytes 32 to 126 count as visible; a header holding anything else is ignored as if
// it were absent.
bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

Instant clock_now() {
    // INT64_MAX / 10^9 is 9223372036 whole seconds; clamping to it keeps the multiplication below
    // from overflowing Instant.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000'000;
    return static_cast<Instant>(std::min(now_secs(), kMaxSecs)) * 1'000'000'000;
}

std::expected<LogScope, CliError> resolve_scope(const Globals& g, const LogsArgs& args) {
    // The platform scope wins over every other option and needs no target name.
    if (args.platform) return logs::scope::Platform{};
    const bool whole_project = args.resource || args.all;
    // --resource and --all need only the project; the plain app scope also needs the app's name.
    auto target = name_target(g, whole_project ? Reach::Project : Reach::AppName);
    if (!target) return std::unexpected(target.error());
    // --resource takes precedence over --all when both are given.
    if (args.resource) return logs::scope::Resource{target->project, *args.resource};
    if (args.all) return logs::scope::Project{target->project};
    return logs::scope::App{target->project, target->app};
}

void write_meta_line(const Page& page, const LogScope& scope, const LogQuery& query, bool json) {
    // With --json the metadata object always goes to stderr; a human run writes a cost line only
    // when the page yields one.
    if (json) {
        out::write_stderr(dump_json(logs::stderr_meta(scope, query, page)) + "\n");
    } else if (auto line = logs::cost_line(page)) {
        out::write_stderr(*line + "\n");
    }
}

CliResult run_stats(const ApiClient& client, const LogScope& scope, const LogQuery& query, std::size_t buckets,
                    const OutputContext& ctx) {
    net::Request req;
    req.url = api_url(client.base, logs::stats_url(scope, query, buckets));
    // Stats answers are capped at the ordinary answer size, unlike rows pages, which use
    // kMaxLargeAnswerBytes.
    req.max_body = net::kMaxAnswerBytes;
    auto answer = query_answer(client, std::move(req));
    if (!answer) return std::unexpected(answer.error());
    return print_answer(*answer, ctx.json, logs::render_stats);
}

// The metadata header: the members that can be read, when the whole cannot (a number no
// double holds hides nothing else, "partial" included).
std::optional<JsonValue> read_meta(std::string_view text) {
    JsonValue meta = parse_json(text);
    // When the whole header parses, it is used as it is.
    if (!meta.is_discarded()) return meta;
    // The member-by-member reading is tried only when index_json_array accepts the text.
    if (!index_json_array(text)) return std::nullopt;
    const auto open = text.find_first_not_of(" \t\r\n");
    // A header whose first non-blank character is not '{' is not an object and gives no metadata.
    if (open == std::string_view::npos || text[open] != '{') return std::nullopt;
    const auto close = text.find_last_not_of(" \t\r\n");
    meta = JsonValue::object();
    // The span runs from the first to the last non-blank character; each member is parsed alone,
    // and any member that fails to parse is dropped while the rest are kept.
    for_each_json_member(text.substr(open, close + 1 - open), [&](std::string_view key, std::string_view value) {
        JsonValue v = parse_json(value);
        if (!v.is_discarded()) meta[std::string(key)] = std::move(v);
    });
    return meta;
}

}  // namespace

CliResult print_answer(const JsonText& answer, bool json, Render render) {
    std::string buf;
    // Built once and passed by pointer, so every append can drain the buffer into stdout in 1 MiB
    // pieces as it grows.
    const std::function<void(std::string&)> drain = write_away;
    if (json) {
        append_json_text(buf, answer.text, answer.lossy, &drain);
        // One newline ends the JSON answer, so each answer takes exactly one line.
        buf.push_back('\n');
    } else {
        render(buf, answer, drain);
    }
    // The rest of the buffer is written before the cost line goes to stderr.
    out::write_stdout(buf);
    if (auto line = logs::analytic_cost_line(answer)) out::write_stderr(*line + "\n");
    return {};
}

std::expected<JsonText, CliError> query_answer(const ApiClient& client, net::Request request) {
    auto resp = api_exchange(client, std::move(request));
    // No answer at all (a transport failure) is reported through unanswered_error.
    if (!resp) return std::unexpected(unanswered_error(resp.error()));
    // The status is checked before the body error, so a failure status is still reported when its
    // body could not be read; the body is then left empty.
    if (resp->status < 200 || resp->status > 299) {
        const std::string body = resp->body_error ? std::string() : utf8_lossy(resp->body);
        return std::unexpected(status_failure(resp->status, body));
    }
    // A 2xx whose body could not be read fails, as an answer cannot be trusted half-read.
    if (resp->body_error) return std::unexpected(CliError{"cannot read the answer: " + *resp->body_error, ErrorKind::Failure});
    // A blank answer reads as null, as for every request.
    if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) resp->body = "null";
    auto answer = read_json_text(std::move(resp->body));
    // Text the lenient reader rejects is a Failure, not an empty answer.
    if (!answer) return std::unexpected(CliError{"bad response: " + answer.error(), ErrorKind::Failure});
    return std::move(*answer);
}

PageResult page_from_response(int status, std::optional<std::string_view> link,
                              std::optional<std::string_view> meta_header, std::string body) {
    // Invalid headers are dropped before use, so a bad Link gives no cursor and a bad meta header
    // gives no metadata.
    if (link && !visible_ascii(*link)) link.reset();
    if (meta_header && !visible_ascii(*meta_header)) meta_header.reset();
    if (status < 200 || status > 299) {
        // The problem document is read as every failure's is (api.cpp's status_failure).
        const JsonValue doc = parse_json_answer(body).value_or(JsonValue());
        const std::string* detail = string_at(doc, "/detail");
        const std::string* code = string_at(doc, "/code");
        std::optional<std::string_view> code_text;
        if (code != nullptr) code_text = *code;
        // A server "code" string can turn the failure into BudgetExhausted.
        const ErrorKind kind = log_failure_kind(status, code_text);
        std::string message = detail != nullptr ? *detail : "HTTP " + net::status_line(status);
        return std::unexpected(CliError{std::move(message), kind});
    }
    // JSON of another kind is an empty page, and so is an empty answer; a body that holds
    // something other than JSON is never taken for one.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) body = "[]";
    auto page = logs::page_of_text(std::move(body));
    if (!page) return std::unexpected(CliError{"the log page is not JSON: " + page.error(), ErrorKind::Failure});
    // The Link header, when present, gives the cursor for the next page.
    if (link) page->cursor = logs::cursor_from_link(*link);
    if (meta_header) page->meta = read_meta(*meta_header);
    return std::move(*page);
}

ErrorKind log_failure_kind(int status, std::optional<std::string_view> code) {
    return logs::budget_exhausted(status, code) ? ErrorKind::BudgetExhausted : kind_for_status(status);
}

PageResult query_logs(const ApiClient& client, std::string_view path) {
    net::Request req;
    req.url = api_url(client.base, path);
    // Rows pages may be larger than other answers, so they get the large body limit.
    req.max_body = net::kMaxLargeAnswerBytes;
    auto resp = api_exchange(client, std::move(req));
    if (!resp) return std::unexpected(unanswered_error(resp.error()));
    const bool ok = resp->status >= 200 && resp->status <= 299;
    // Only a successful page fails on a body read error; a failure status is reported from its
    // status with an empty body.
    if (ok && resp->body_error)
        return std::unexpected(CliError{"cannot read the log page: " + *resp->body_error, ErrorKind::Failure});
    std::string body = resp->body_error ? std::string() : std::move(resp->body);
    // Only an error's problem document is read by the tree, which takes UTF-8 only.
    if (!ok && !is_valid_utf8(body)) body = utf8_lossy(body);
    // Headers are looked up by lower-case name.
    return page_from_response(resp->status, resp->header("link"), resp->header("x-quarn-log-meta"), std::move(body));
}

void emit(const Page& page, const LogScope& scope, const LogQuery& query, bool json, bool colour, bool utc) {
    std::string buf;
    // The extra 4096 bytes leave room for the row that carries the buffer past a chunk before
    // write_away empties it.
    buf.reserve(kWriteChunk + 4096);
    // Blocks are visited from the last down to the first; "k-- > 0" tests before decrementing, so
    // zero blocks run no round and 3 blocks run k = 2, 1, 0.
    for (std::size_t k = page.index.blocks(); k-- > 0;)
        logs::append_block_rows(buf, page, k, json, colour, utc, write_away);
    out::write_stdout(buf);
    // Stdout is flushed before the metadata line goes to stderr, so the two streams keep that
    // order.
    out::flush_stdout();
    write_meta_line(page, scope, query, json);
}

CliResult run_logs(const Globals& g, const app_cmd::Logs& group, const OutputContext& ctx) {
    const LogsArgs& args = group.args;
    const std::optional<LogsCommand>& command = group.command;
    // --schema prints the row schema and returns before any connection or scope is made.
    if (args.schema) {
        out::write_stdout(logs::row_schema().dump(2, ' ', false, JsonValue::error_handler_t::replace) + "\n");
        emit_ok(ctx, {{"schema", "printed"}});
        return {};
    }
    // Taken once, so --since, --until and the default window all read relative times against the
    // same instant.
    const Instant now = clock_now();
    auto client = api_connect(g.api);
    if (!client) return std::unexpected(client.error());
    auto scope = resolve_scope(g, args);
    if (!scope) return std::unexpected(scope.error());

    LogQuery query;
    if (args.level) {
        const auto level = logs::parse_level(*args.level);
        // A level parsed as exact filters on that level alone; otherwise it sets a minimum
        // severity.
        if (level.kind == logs::LevelFilter::Kind::Exact) query.level = level.exact;
        else query.severity_min = level.at_least;
    }
    std::optional<Instant> since, until;
    if (args.since) {
        auto t = logs::parse_log_time(*args.since, now);
        if (!t) return cli_error(ErrorKind::Usage, t.error());
        since = *t;
    }
    if (args.until) {
        auto t = logs::parse_log_time(*args.until, now);
        if (!t) return cli_error(ErrorKind::Usage, t.error());
        until = *t;
    }
    // With --since or --until only --follow follows; otherwise the command follows unless --cursor
    // or --no-follow is given. Example: no options follows, "--cursor X" does not, "--since 1h"
    // does not unless --follow is added.
    const bool follow = (args.since || args.until) ? args.follow : (args.follow || (!args.cursor && !args.no_follow));
    // Without --since the window starts one hour before now.
    query.since = since ? *since : now - kHour;
    query.until = until;
    query.source = args.source;
    query.stream = args.stream;
    query.process = args.process;
    query.instance = args.instance;
    query.component = args.component;
    query.node_id = args.node;
    query.q = args.q;
    query.cursor = args.cursor;
    query.limit = args.limit;
    // Colour needs both no --no-color and stdout (descriptor 1) being a terminal.
    const bool colour = !args.no_color && isatty(1) == 1;

    // Without a verb, the rows.
    if (!command) return run_log_rows(*client, args, *scope, std::move(query), now, follow, colour, ctx);
    return std::visit(
        Overloaded{
            [&](const logs_cmd::Stats& c) -> CliResult { return run_stats(*client, *scope, query, c.buckets, ctx); },
            [&](const logs_cmd::Sql& c) -> CliResult { return run_log_sql(*client, *scope, query, c.statement, ctx); },
        },
        *command);
}

}  // namespace quarn
