// Time specs, levels, link headers and server rows: the log inputs taken from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/query.hpp"
#include "logs/rows.hpp"
#include "logs/sql_table.hpp"
#include "logs/stats.hpp"
#include "app/logs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A fixed now keeps each input's result the same from run to run.
    constexpr quarn::logs::Instant now = 1'700'000'000'000'000'000;
    (void)quarn::logs::parse_log_time(text, now);
    (void)quarn::logs::parse_time(text, INT64_MAX);
    (void)quarn::logs::parse_time(text, INT64_MIN);
    // Only a time that parse_rfc3339 accepts is formatted back.
    if (auto t = quarn::logs::parse_rfc3339(text)) (void)quarn::logs::rfc3339(*t);
    (void)quarn::logs::parse_level(text);
    (void)quarn::logs::cursor_from_link(text);
    // The same bytes serve as all three text inputs of a 200 response.
    auto page = quarn::page_from_response(200, text, text, std::string(text));
    if (page) {
        std::string out;
        quarn::logs::render_rows(out, *page, true, false, false);
        // Both renders append to one buffer, covering both output modes and the other flag
        // combination.
        quarn::logs::render_rows(out, *page, false, true, true);
        (void)quarn::logs::cost_line(*page);
        (void)quarn::newest_created_at(*page);
        quarn::logs::IdSet seen = quarn::collect_row_ids(*page);
        // The page is deduplicated against ids gathered from that same page, which reaches the
        // case where every row's id is already in the set.
        const auto kept = quarn::dedup_rows_by_id(*page, seen);
        std::string again;
        quarn::logs::render_rows(again, kept, true, false, false);
    }
    if (auto answer = quarn::read_json_text(std::string(text))) {
        std::string out;
        // The callback receives the written buffer and empties it, so the stats and table writers
        // run with their output drained as they go.
        const auto drain = [](std::string& written) { written.clear(); };
        quarn::logs::render_stats(out, *answer, drain);
        quarn::logs::render_table(out, *answer, drain);
        (void)quarn::logs::analytic_cost_line(*answer);
        out.clear();
        // The answer's text is written again, with its lossy flag, into a fresh buffer.
        quarn::append_json_text(out, answer->text, answer->lossy);
    }
    return 0;
}
