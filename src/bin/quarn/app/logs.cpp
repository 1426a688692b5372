#include "app/logs.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "app_toml.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "json_stream.hpp"
#include "wait.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using logs::LogQuery;
using logs::LogScope;
using logs::Page;

constexpr Instant kHour = 3'600'000'000'000;
constexpr std::size_t kContextHits = 20;
constexpr std::size_t kWriteChunk = 1 << 20;

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

CliError usage(std::string message) { return CliError{std::move(message), ErrorKind::Usage}; }

Instant clock_now() {
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000'000;
    return static_cast<Instant>(std::min(now_secs(), kMaxSecs)) * 1'000'000'000;
}

std::expected<LogScope, CliError> resolve_scope(const Cli& cli, const LogsArgs& args) {
    if (args.platform) return logs::scope::Platform{};
    std::optional<AppToml> toml;
    if (auto t = load_app_toml()) toml = std::move(*t);
    auto project = resolve_project(cli, toml);
    if (!project) return std::unexpected(project.error());
    if (args.resource) return logs::scope::Resource{*project, *args.resource};
    if (args.all) return logs::scope::Project{*project};
    auto app = resolve_app(cli, toml);
    if (!app) return std::unexpected(app.error());
    return logs::scope::App{*project, *app};
}

void write_meta_line(const Page& page, const LogScope& scope, const LogQuery& query, bool json) {
    if (json) {
        out::write_stderr(dump_json(logs::stderr_meta(scope, query, page)) + "\n");
    } else if (auto line = logs::cost_line(page)) {
        out::write_stderr(*line + "\n");
    }
}

// The wall clock in nanoseconds, for when a request is sent.
Instant clock_precise() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<Instant>(ns, 0);
}

CliResult run_rows(const ApiClient& client, const LogsArgs& args, const LogScope& scope, LogQuery query, Instant now,
                   bool follow, bool colour, const OutputContext& ctx) {
    const bool with_context = args.q && args.context;
    const Instant sent = clock_precise();
    auto first = query_logs(client, logs::query_url(scope, query));
    if (!first) return std::unexpected(first.error());
    if (with_context) {
        auto at = logs::parse_time(*args.context, now);
        if (!at) return std::unexpected(usage(at.error()));
        const auto diff = logs::checked_add(now, *at == INT64_MIN ? INT64_MAX : -*at);
        if (!diff || *diff == INT64_MIN) return std::unexpected(usage("context window out of range: '" + *args.context + "'"));
        const Instant window = *diff < 0 ? -*diff : *diff;
        const FetchStep fetch = [&](const LogScope& s, const LogQuery& q) {
            return query_logs(client, logs::query_url(s, q));
        };
        auto page = expand_context(fetch, scope, std::move(*first), window, args.limit);
        if (!page) return std::unexpected(page.error());
        emit(*page, scope, query, ctx.json, colour, args.utc);
        emit_ok(ctx, {{"context", *args.context}, {"rows", page->row_count()}});
        return {};
    }
    emit(*first, scope, query, ctx.json, colour, args.utc);
    if (!follow) {
        emit_ok(ctx, {{"cursor", first->cursor ? JsonValue(*first->cursor) : JsonValue(nullptr)},
                      {"partial", first->partial()},
                      {"rows", first->row_count()}});
        return {};
    }
    const PollStep poll = [&](const LogQuery& q) { return query_logs(client, logs::query_url(scope, q)); };
    const SleepStep sleep = sleep_for;
    const PrintStep print = [&](const Page& page, const LogQuery& q, bool may_miss) {
        if (page.row_count() > 0 || ctx.json) emit(page, scope, q, ctx.json, colour, args.utc);
        if (may_miss && !ctx.json)
            out::write_stderr("⚠ rows may be missing: a poll came back full or truncated (narrow the query or raise --limit)\n");
    };
    return std::unexpected(follow_loop(*first, std::move(query), now, sent, poll, sleep, print, clock_precise));
}

CliResult print_answer(const JsonValue& answer, bool json, std::string (*render)(const JsonValue&)) {
    if (json) out::write_stdout(dump_json(answer) + "\n");
    else out::write_stdout(render(answer));
    if (auto line = logs::analytic_cost_line(answer)) out::write_stderr(*line + "\n");
    return {};
}

CliResult run_stats(const ApiClient& client, const LogScope& scope, const LogQuery& query, std::size_t buckets,
                    const OutputContext& ctx) {
    auto answer = api_get(client, logs::stats_url(scope, query, buckets));
    if (!answer) return std::unexpected(answer.error());
    return print_answer(*answer, ctx.json, logs::render_stats);
}

CliResult run_sql(const ApiClient& client, const LogScope& scope, const LogQuery& query, const std::string& sql,
                  const OutputContext& ctx) {
    JsonValue body = {{"sql", sql}};
    struct Visitor {
        JsonValue& body;
        void operator()(const logs::scope::Resource& s) { body["scopeId"] = s.project; body["resource"] = s.resource; }
        void operator()(const logs::scope::App& s) { body["scopeId"] = s.project; body["app"] = s.app; }
        void operator()(const logs::scope::Project& s) { body["scopeId"] = s.project; }
        void operator()(const logs::scope::Platform&) { body["scope"] = "platform"; }
    };
    std::visit(Visitor{body}, scope);
    if (query.since) body["since"] = *query.since;
    if (query.until) body["until"] = *query.until;
    auto answer = api_post(client, "/v1/logs/query", body, net::kMaxLargeAnswerBytes);
    if (!answer) return std::unexpected(answer.error());
    return print_answer(*answer, ctx.json, logs::render_table);
}

}  // namespace

namespace {

// The metadata header: the members that can be read, when the whole cannot (a number no
// double holds hides nothing else, "partial" included).
std::optional<JsonValue> read_meta(std::string_view text) {
    JsonValue meta = parse_json(text);
    if (!meta.is_discarded()) return meta;
    if (!index_json_array(text)) return std::nullopt;
    const auto open = text.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || text[open] != '{') return std::nullopt;
    const auto close = text.find_last_not_of(" \t\r\n");
    meta = JsonValue::object();
    for_each_json_member(text.substr(open, close + 1 - open), [&](std::string_view key, std::string_view value) {
        JsonValue v = parse_json(value);
        if (!v.is_discarded()) meta[std::string(key)] = std::move(v);
    });
    return meta;
}

}  // namespace

PageResult page_from_response(int status, std::optional<std::string_view> link,
                              std::optional<std::string_view> meta_header, std::string body) {
    if (link && !visible_ascii(*link)) link.reset();
    if (meta_header && !visible_ascii(*meta_header)) meta_header.reset();
    if (status < 200 || status > 299) {
        const JsonValue doc = parse_json(body);
        const JsonValue* detail = logs::member(doc, "detail");
        const JsonValue* code = logs::member(doc, "code");
        std::optional<std::string_view> code_text;
        if (code != nullptr && code->is_string()) code_text = code->get_ref<const std::string&>();
        const ErrorKind kind = log_failure_kind(status, code_text);
        std::string message = detail != nullptr && detail->is_string() ? detail->get<std::string>()
                                                                       : "HTTP " + net::status_line(status);
        return std::unexpected(CliError{std::move(message), kind});
    }
    // JSON of another kind is an empty page, and so is an empty answer; a body that holds
    // something other than JSON is never taken for one.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) body = "[]";
    auto page = logs::page_of_text(std::move(body));
    if (!page) return std::unexpected(CliError{"the log page is not JSON: " + page.error(), ErrorKind::Failure});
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
    req.max_body = net::kMaxLargeAnswerBytes;
    auto resp = api_exchange(client, std::move(req));
    if (!resp) return std::unexpected(unanswered_error(resp.error()));
    const bool ok = resp->status >= 200 && resp->status <= 299;
    if (ok && resp->body_error)
        return std::unexpected(CliError{"cannot read the log page: " + *resp->body_error, ErrorKind::Failure});
    std::string body = resp->body_error ? std::string() : std::move(resp->body);
    // Only an error's problem document is read by the tree, which takes UTF-8 only.
    if (!ok && !is_valid_utf8(body)) body = utf8_lossy(body);
    return page_from_response(resp->status, resp->header("link"), resp->header("x-quarn-log-meta"), std::move(body));
}

std::expected<Instant, std::string> parse_log_time(std::string_view spec, Instant now) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (spec.size() == 5 && digit(spec[0]) && digit(spec[1]) && spec[2] == ':' && digit(spec[3]) && digit(spec[4])) {
        const int h = (spec[0] - '0') * 10 + (spec[1] - '0');
        const int m = (spec[3] - '0') * 10 + (spec[4] - '0');
        if (h > 23 || m > 59) return std::unexpected("not a time of day: '" + std::string(spec) + "'");
        constexpr Instant kDay = 86'400'000'000'000;
        Instant day = now / kDay * kDay;
        if (now < 0 && now % kDay != 0) day -= kDay;
        const auto t = logs::checked_add(day, (static_cast<Instant>(h) * 3600 + m * 60) * 1'000'000'000);
        if (!t) return std::unexpected("time out of range: '" + std::string(spec) + "'");
        return *t;
    }
    return logs::parse_time(spec, now);
}

std::optional<Instant> newest_created_at(const Page& page) {
    std::optional<Instant> newest;
    logs::for_each_row(page, false, [&](std::string_view row) {
        if (auto t = logs::row_created_at(row)) newest = newest ? std::max(*newest, *t) : *t;
        return true;
    });
    return newest;
}

IdSet collect_row_ids(const Page& page) {
    IdSet ids;
    logs::for_each_row(page, false, [&](std::string_view row) {
        if (auto id = logs::row_string(row, "id")) ids.insert(*id);
        return true;
    });
    return ids;
}

Page dedup_rows_by_id(Page page, IdSet& seen) {
    // The kept rows move left within the text, each to where the rows before it end, so no
    // second copy of the page is made; only text already visited is written.
    std::string& text = page.text;
    if (page.row_count() == 0) return page;
    std::size_t w = text.find('[') + 1;
    std::size_t kept = 0;
    logs::for_each_row(page, false, [&](std::string_view row) {
        if (auto id = logs::row_string(row, "id"); id && !seen.insert(*id)) return true;
        const auto at = static_cast<std::size_t>(row.data() - text.data());
        if (kept++ > 0) text[w++] = ',';
        std::memmove(text.data() + w, text.data() + at, row.size());
        w += row.size();
        return true;
    });
    text.resize(w);
    text.push_back(']');
    const bool lossy = page.index.lossy;
    auto rows = logs::page_of_text(std::move(text));
    page.text = std::move(rows->text);
    page.index = std::move(rows->index);
    page.index.lossy = page.index.lossy || lossy;
    return page;
}

PageResult expand_context(const FetchStep& fetch, const LogScope& scope, Page first, Instant window,
                          std::int64_t limit) {
    struct Hit {
        std::string resource;
        std::optional<std::string> node;
        Instant at;
    };
    bool partial = first.partial();
    std::vector<Hit> hits;
    std::size_t pos = 0;
    logs::for_each_row(first, false, [&](std::string_view row) {
        const std::size_t here = pos++;
        auto resource = logs::row_string(row, "resourceId");
        const auto at = logs::row_created_at(row);
        if (!resource || !at) return true;
        if (here >= kContextHits) {
            partial = true;
            return false;
        }
        hits.push_back({std::move(*resource), logs::row_string(row, "nodeId"), *at});
        return true;
    });
    first = Page{};

    // The kept rows, copied out of each answer, with their place and "createdAt".
    struct Kept {
        std::size_t begin, end;
        Instant at;
    };
    std::string arena;
    std::vector<Kept> kept;
    IdSet ids;
    std::optional<JsonValue> meta;
    bool lossy = false;
    for (const Hit& hit : hits) {
        LogQuery q;
        q.limit = limit;
        q.since = logs::checked_add(hit.at, -window);
        q.until = logs::checked_add(hit.at, window);
        if (!q.since || !q.until)
            return std::unexpected(usage("context window around " + std::to_string(hit.at) + " is out of range"));
        LogScope s;
        if (std::holds_alternative<logs::scope::Platform>(scope)) {
            s = logs::scope::Platform{};
            q.node_id = hit.node;
        } else {
            std::string project;
            std::visit([&](const auto& v) {
                if constexpr (requires { v.project; }) project = v.project;
            }, scope);
            s = logs::scope::Resource{project, hit.resource};
        }
        auto page = fetch(s, q);
        if (!page) return std::unexpected(page.error());
        partial = partial || page->partial();
        lossy = lossy || page->index.lossy;
        if (!meta && page->meta) meta = std::move(page->meta);
        logs::for_each_row(*page, false, [&](std::string_view row) {
            if (auto id = logs::row_string(row, "id"); id && !ids.insert(*id)) return true;
            kept.push_back({arena.size(), arena.size() + row.size(), logs::row_created_at(row).value_or(0)});
            arena += row;
            return true;
        });
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.at > b.at; });
    std::string text = "[";
    for (const Kept& k : kept) {
        if (text.size() > 1) text.push_back(',');
        text.append(arena, k.begin, k.end - k.begin);
    }
    text.push_back(']');
    arena = std::string();
    auto built = logs::page_of_text(std::move(text));
    Page out = std::move(*built);
    out.index.lossy = out.index.lossy || lossy;
    if (!meta) {
        out.meta = JsonValue{{"partial", partial}};
    } else if (meta->is_object()) {
        (*meta)["partial"] = partial;
        out.meta = std::move(meta);
    } else {
        out.meta = partial ? JsonValue{{"partial", true}} : std::move(*meta);
    }
    return out;
}

CliError follow_loop(const Page& first, LogQuery query, Instant now, Instant sent, const PollStep& poll,
                     const SleepStep& sleep, const PrintStep& print, const ClockStep& clock) {
    IdSet seen = collect_row_ids(first);
    Instant newest = newest_created_at(first).value_or(now);
    // The new rows of one poll, and whether rows may be missing from it.
    struct Batch {
        Page page;
        bool may_miss = false;
    };
    const WaitSteps<Batch> steps{
        [&]() -> std::expected<Batch, CliError> {
            const auto after = logs::checked_add(newest, 1);
            if (!after) return std::unexpected(usage("cannot follow past the newest representable time"));
            // A row stamped ahead of the clock must not move the window past rows still to come:
            // never ask for less than what the previous request could already see.
            query.since = std::min(*after, sent);
            query.until.reset();
            query.cursor.reset();
            sent = clock();
            auto page = poll(query);
            if (!page) return std::unexpected(page.error());
            const bool may_miss =
                page->partial() || (query.limit > 0 && page->row_count() >= static_cast<std::uint64_t>(query.limit));
            Page batch = dedup_rows_by_id(std::move(*page), seen);
            batch.cursor.reset();
            batch.meta.reset();
            if (auto t = newest_created_at(batch)) newest = std::max(newest, *t);
            if (may_miss) batch.meta = JsonValue{{"partial", true}};
            return Batch{std::move(batch), may_miss};
        },
        sleep};
    const WaitShape<Batch, void> shape{
        .show =
            [&](const Batch& batch) {
                if (batch.page.row_count() > 0 || batch.may_miss) print(batch.page, query, batch.may_miss);
            },
        // The first page is shown by the caller; the tail ends only with a failing poll.
        .pause_first = true,
    };
    auto ended = run_wait(steps, std::nullopt, shape, OutputContext{});
    if (ended) std::abort();
    return std::move(ended.error());
}

void emit(const Page& page, const LogScope& scope, const LogQuery& query, bool json, bool colour, bool utc) {
    std::string buf;
    buf.reserve(kWriteChunk + 4096);
    const auto drain = [](std::string& lines) {
        if (lines.size() < kWriteChunk) return;
        out::write_stdout(lines);
        lines.clear();
    };
    for (std::size_t k = page.index.blocks(); k-- > 0;) logs::append_block_rows(buf, page, k, json, colour, utc, drain);
    out::write_stdout(buf);
    out::flush_stdout();
    write_meta_line(page, scope, query, json);
}

CliResult run_logs(const Cli& cli, const std::optional<LogsCommand>& command, const LogsArgs& args,
                   const OutputContext& ctx) {
    if (args.schema) {
        out::write_stdout(logs::row_schema().dump(2, ' ', false, JsonValue::error_handler_t::replace) + "\n");
        emit_ok(ctx, {{"schema", "printed"}});
        return {};
    }
    const Instant now = clock_now();
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    auto scope = resolve_scope(cli, args);
    if (!scope) return std::unexpected(scope.error());

    LogQuery query;
    if (args.level) {
        const auto level = logs::parse_level(*args.level);
        if (level.kind == logs::LevelFilter::Kind::Exact) query.level = level.exact;
        else query.severity_min = level.at_least;
    }
    std::optional<Instant> since, until;
    if (args.since) {
        auto t = parse_log_time(*args.since, now);
        if (!t) return std::unexpected(usage(t.error()));
        since = *t;
    }
    if (args.until) {
        auto t = parse_log_time(*args.until, now);
        if (!t) return std::unexpected(usage(t.error()));
        until = *t;
    }
    const bool follow = (args.since || args.until) ? args.follow : (args.follow || (!args.cursor && !args.no_follow));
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
    const bool colour = !args.no_color && isatty(1) == 1;

    if (!command) return run_rows(*client, args, *scope, std::move(query), now, follow, colour, ctx);
    return std::visit(
        Overloaded{
            [&](const logs_cmd::Stats& c) -> CliResult { return run_stats(*client, *scope, query, c.buckets, ctx); },
            [&](const logs_cmd::Sql& c) -> CliResult { return run_sql(*client, *scope, query, c.statement, ctx); },
        },
        *command);
}

}  // namespace quarn
