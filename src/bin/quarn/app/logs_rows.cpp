// The rows verb of `app logs`: one page, the rows around its hits (--context), or the tail
// followed, each new poll's rows without those already shown.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/logs.hpp"
#include "app/logs_local.hpp"
#include "json.hpp"
#include "wait.hpp"

namespace quarn {
namespace {

using logs::LogQuery;
using logs::LogScope;
using logs::Page;

// Only hits among the first 20 rows of the first page are expanded; a hit past them marks the
// result partial.
constexpr std::size_t kContextHits = 20;

// The wall clock in nanoseconds, for when a request is sent.
Instant clock_precise() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before the epoch reads as 0.
    return std::max<Instant>(ns, 0);
}

}  // namespace

CliResult run_log_rows(const ApiClient& client, const LogsArgs& args, const LogScope& scope, LogQuery query,
                       Instant now, bool follow, bool colour, const OutputContext& ctx) {
    // Context expansion needs both -q and --context; --context alone is ignored.
    const bool with_context = args.q && args.context;
    // Taken before the first request, so follow_loop never asks for rows older than what that
    // request could see.
    const Instant sent = clock_precise();
    auto first = query_logs(client, logs::query_url(scope, query));
    if (!first) return std::unexpected(first.error());
    if (with_context) {
        auto at = logs::parse_time(*args.context, now);
        if (!at) return cli_error(ErrorKind::Usage, at.error());
        // Negating INT64_MIN overflows, so INT64_MAX takes its place; the difference is now minus
        // the parsed instant.
        const auto diff = logs::checked_add(now, *at == INT64_MIN ? INT64_MAX : -*at);
        // A difference of INT64_MIN is refused because its absolute value does not fit an Instant.
        if (!diff || *diff == INT64_MIN)
            return cli_error(ErrorKind::Usage, "context window out of range: '" + *args.context + "'");
        // The window is the distance between now and the parsed instant, either way: an instant
        // 300 s before now gives a window of 300 × 10^9 ns on each side of every hit.
        const Instant window = *diff < 0 ? -*diff : *diff;
        const FetchStep fetch = [&](const LogScope& s, const LogQuery& q) {
            return query_logs(client, logs::query_url(s, q));
        };
        // The first page is handed over, and expand_context frees it once its hits are read.
        auto page = expand_context(fetch, scope, std::move(*first), window, args.limit);
        if (!page) return std::unexpected(page.error());
        emit(*page, scope, query, ctx.json, colour, args.utc);
        emit_ok(ctx, {{"context", *args.context}, {"rows", page->row_count()}});
        return {};
    }
    emit(*first, scope, query, ctx.json, colour, args.utc);
    if (!follow) {
        // A cursor for the next page is reported when the page had one, null otherwise.
        emit_ok(ctx, {{"cursor", first->cursor ? JsonValue(*first->cursor) : JsonValue(nullptr)},
                      {"partial", first->partial()},
                      {"rows", first->row_count()}});
        return {};
    }
    const PollStep poll = [&](const LogQuery& q) { return query_logs(client, logs::query_url(scope, q)); };
    const SleepStep sleep = sleep_for;
    const PrintStep print = [&](const Page& page, const LogQuery& q, bool may_miss) {
        // With --json even an empty batch is emitted, so each printed poll also gives its metadata
        // line on stderr.
        if (page.row_count() > 0 || ctx.json) emit(page, scope, q, ctx.json, colour, args.utc);
        // The missing-rows warning goes only to human output; JSON readers see it as "partial" in
        // the metadata.
        if (may_miss && !ctx.json)
            out::write_stderr("⚠ rows may be missing: a poll came back full or truncated (narrow the query or raise --limit)\n");
    };
    // follow_loop returns only with the error that ended the tail, so the command always ends with
    // it.
    return std::unexpected(follow_loop(*first, std::move(query), now, sent, poll, sleep, print, clock_precise));
}

std::optional<Instant> newest_created_at(const Page& page) {
    std::optional<Instant> newest;
    logs::for_each_row(page, false, [&](std::string_view row) {
        // Rows without a "createdAt" are skipped; the result is nullopt when no row has one.
        if (auto t = logs::row_created_at(row)) newest = newest ? std::max(*newest, *t) : *t;
        return true;
    });
    return newest;
}

IdSet collect_row_ids(const Page& page) {
    IdSet ids;
    logs::for_each_row(page, false, [&](std::string_view row) {
        // Rows without a string "id" add nothing to the set.
        if (auto id = logs::row_string(row, "id")) ids.insert(*id);
        return true;
    });
    return ids;
}

Page dedup_rows_by_id(Page page, IdSet& seen) {
    // The kept rows move left within the text, each to where the rows before it end, so no
    // second copy of the page is made; only text already visited is written.
    std::string& text = page.text;
    // An empty page is returned as it came, without searching its text for '['.
    if (page.row_count() == 0) return page;
    // The write position starts right after the opening bracket; it never passes the row being
    // read, because only earlier rows have been written.
    std::size_t w = text.find('[') + 1;
    std::size_t kept = 0;
    logs::for_each_row(page, false, [&](std::string_view row) {
        // insert returns false for an id already seen, and that row is skipped; a row without an
        // id is always kept.
        if (auto id = logs::row_string(row, "id"); id && !seen.insert(*id)) return true;
        const auto at = static_cast<std::size_t>(row.data() - text.data());
        if (kept++ > 0) text[w++] = ',';
        // memmove, since a row moved left may overlap its old place.
        std::memmove(text.data() + w, text.data() + at, row.size());
        w += row.size();
        return true;
    });
    text.resize(w);
    text.push_back(']');
    const bool lossy = page.index.lossy;
    auto rows = logs::page_of_text(std::move(text));
    // Only the text and index are replaced; the page's other members, such as cursor and meta, are
    // kept from the input.
    page.text = std::move(rows->text);
    page.index = std::move(rows->index);
    // The page stays marked lossy when either the old or the rebuilt index was.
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
    // The result is partial from the start when the first page already was.
    bool partial = first.partial();
    std::vector<Hit> hits;
    std::size_t pos = 0;
    logs::for_each_row(first, false, [&](std::string_view row) {
        // Every row counts toward the 20, including rows without "resourceId" or "createdAt",
        // which are passed over as no hit.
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
    // The first page is released here, before the context pages are fetched.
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
        // Each hit asks for [createdAt − window, createdAt + window]; either end overflowing is a
        // usage error.
        q.since = logs::checked_add(hit.at, -window);
        q.until = logs::checked_add(hit.at, window);
        if (!q.since || !q.until)
            return cli_error(ErrorKind::Usage, "context window around " + std::to_string(hit.at) + " is out of range");
        LogScope s;
        // Platform hits are narrowed to the hit's node, as the platform scope has no project to
        // name a resource within.
        if (std::holds_alternative<logs::scope::Platform>(scope)) {
            s = logs::scope::Platform{};
            q.node_id = hit.node;
        } else {
            std::string project;
            // The project is taken from whichever scope alternative has a project member;
            // otherwise it stays empty.
            std::visit([&](const auto& v) {
                if constexpr (requires { v.project; }) project = v.project;
            }, scope);
            s = logs::scope::Resource{project, hit.resource};
        }
        auto page = fetch(s, q);
        // Any failed fetch ends the whole expansion with its error.
        if (!page) return std::unexpected(page.error());
        partial = partial || page->partial();
        lossy = lossy || page->index.lossy;
        // The first page that brings metadata provides it for the result.
        if (!meta && page->meta) meta = std::move(page->meta);
        logs::for_each_row(*page, false, [&](std::string_view row) {
            // Windows of nearby hits overlap, so a row with an id already kept is not kept twice.
            if (auto id = logs::row_string(row, "id"); id && !ids.insert(*id)) return true;
            // A row without "createdAt" sorts as 0, after every stamped row.
            kept.push_back({arena.size(), arena.size() + row.size(), logs::row_created_at(row).value_or(0)});
            arena += row;
            return true;
        });
    }
    // Newest first; stable, so rows with equal stamps keep the order they were fetched in.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.at > b.at; });
    std::string text = "[";
    for (const Kept& k : kept) {
        if (text.size() > 1) text.push_back(',');
        text.append(arena, k.begin, k.end - k.begin);
    }
    text.push_back(']');
    // The arena is freed before the merged text is indexed, so only one copy of the rows is held.
    arena = std::string();
    auto built = logs::page_of_text(std::move(text));
    Page out = std::move(*built);
    out.index.lossy = out.index.lossy || lossy;
    // No metadata gives just "partial"; an object gets "partial" set; another value is kept only
    // when the result is not partial.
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
    // Seeded with the first page's ids, so rows already shown there are not printed again.
    IdSet seen = collect_row_ids(first);
    // Without any stamped row, the window starts at the command's clock.
    Instant newest = newest_created_at(first).value_or(now);
    // The new rows of one poll, and whether rows may be missing from it.
    struct Batch {
        Page page;
        bool may_miss = false;
    };
    const WaitSteps<Batch> steps{
        [&]() -> std::expected<Batch, CliError> {
            // Past a row stamped at the largest instant, the window stays there: no later one exists.
            const Instant after = logs::checked_add(newest, 1).value_or(newest);
            // A row stamped ahead of the clock must not move the window past rows still to come:
            // never ask for less than what the previous request could already see.
            query.since = std::min(after, sent);
            // Each poll is open-ended and starts fresh from since, without the first page's upper
            // bound or cursor.
            query.until.reset();
            query.cursor.reset();
            // The send time is taken before the poll, so the next round's lower bound is this
            // request's send.
            sent = clock();
            auto page = poll(query);
            if (!page) return std::unexpected(page.error());
            // A full page (row count reaching a positive limit) or a partial one may have left
            // rows out; example: limit 100 and 100 rows returned sets may_miss.
            const bool may_miss =
                page->partial() || (query.limit > 0 && page->row_count() >= static_cast<std::uint64_t>(query.limit));
            // Rows already shown are dropped, and the new ids join seen for the following polls.
            Page batch = dedup_rows_by_id(std::move(*page), seen);
            batch.cursor.reset();
            // Cursor and server metadata are dropped from the batch; the metadata is set again
            // only to flag may_miss.
            batch.meta.reset();
            // newest only moves forward, so an older batch never widens the window back.
            if (auto t = newest_created_at(batch)) newest = std::max(newest, *t);
            if (may_miss) batch.meta = JsonValue{{"partial", true}};
            return Batch{std::move(batch), may_miss};
        },
        sleep};
    const WaitShape<Batch, void> shape{
        .show =
            [&](const Batch& batch) {
                // An empty batch is still printed when it may miss rows, so the warning is not
                // lost.
                if (batch.page.row_count() > 0 || batch.may_miss) print(batch.page, query, batch.may_miss);
            },
        // The first page is shown by the caller; the tail ends only with a failing poll.
        .pause_first = true,
    };
    // There is no deadline, so the wait ends only when a poll fails.
    auto ended = run_wait(steps, std::nullopt, shape, OutputContext{});
    // A success from run_wait is not an outcome of this loop; the process aborts rather than
    // return without an error.
    if (ended) std::abort();
    return std::move(ended.error());
}

}  // namespace quarn
