/*
 * Writes the human form of a stats answer straight from its JSON text. Bucket totals become a
 * one-line bar chart scaled to the largest total, followed by the time range, the row total and
 * each facet's six most common values. Counts are parsed with count_text only to size bars and
 * order values. What is printed comes from count_digits, so the server's own digits pass through
 * unchanged.
 */
#include "logs/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "logs/query.hpp"
#include "util/number.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::logs {
namespace {

// A count in an answer's text: its non-negative integer, 0 when it holds anything else.
std::uint64_t count_text(std::string_view value) { return parse_u64(value).value_or(0); }

// A number as the answer wrote it, for a count's place; "0" for anything else.
std::string count_digits(std::string_view value, bool lossy) {
    // Only text that starts with '-' or a digit counts as a number; a string, null, object or
    // absent value shows as "0".
    if (value.empty() || !(value[0] == '-' || (value[0] >= '0' && value[0] <= '9'))) return "0";
    std::string out;
    append_json_text(out, value, lossy);
    return out;
}

// An object's members as the tree keeps them: sorted by key (decoded), the last of equal keys.
std::vector<std::pair<std::string, std::string_view>> sorted_members(std::string_view object, bool lossy) {
    std::vector<std::pair<std::string, std::string_view>> members;
    if (object.empty() || object[0] != '{') return members;
    for_each_json_member(object, [&](std::string_view key, std::string_view value) {
        members.emplace_back(lossy && !is_valid_utf8(key) ? utf8_lossy(key) : std::string(key), value);
    });
    // A stable sort keeps equal keys in text order, so the loop below, which keeps a member only
    // when the next key differs, keeps the last one: {"a":1,"b":2,"a":3} gives a→3, b→2.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string_view>> kept;
    for (std::size_t k = 0; k < members.size(); ++k)
        if (k + 1 == members.size() || members[k].first != members[k + 1].first) kept.push_back(std::move(members[k]));
    return kept;
}

}  // namespace

void render_stats(std::string& out, const JsonText& answer, const std::function<void(std::string&)>&) {
    const std::string_view text = answer.text;
    std::vector<std::uint64_t> totals;
    for_each_json_element(json_text_at(text, "/buckets"),
                          [&](std::string_view b) { totals.push_back(count_text(json_text_at(b, "/total"))); });
    const std::uint64_t peak = totals.empty() ? 0 : *std::max_element(totals.begin(), totals.end());
    // A peak of 0, from no buckets or all-zero totals, skips both the bars and the range line.
    if (peak > 0) {
        for (const std::uint64_t t : totals) {
            if (t == 0) {
                out.push_back(' ');
                continue;
            }
            // With peak 10, a total of 4 gives 2.8, which rounds to step 3 (U+2584), and 10 gives
            // step 7 (U+2588). A tiny non-zero total still gets step 0, while zero stays blank.
            const double r = std::round(static_cast<double>(t) / static_cast<double>(peak) * 7.0);
            const unsigned step = static_cast<unsigned>(std::min(r, 7.0));
            // U+2581 + step, encoded as UTF-8 (E2 96 81..88).
            out += "\xE2\x96";
            out.push_back(static_cast<char>(0x81 + step));
        }
        const auto since = json_int64_text(json_text_at(text, "/since"));
        const auto until = json_int64_text(json_text_at(text, "/until"));
        out += "\n" + (since ? rfc3339(*since) : std::string()) + "  →  " + (until ? rfc3339(*until) : std::string()) +
               "   (peak " + std::to_string(peak) + "/bucket)\n";
    }
    out += count_digits(json_text_at(text, "/total"), answer.lossy) + " rows\n";
    for (const auto& [facet, counts] : sorted_members(json_text_at(text, "/facets"), answer.lossy)) {
        if (counts.empty() || counts[0] != '{') continue;
        std::vector<std::pair<std::string, std::string_view>> pairs = sorted_members(counts, answer.lossy);
        // Ties stay in key order from sorted_members; counts that are not non-negative integers
        // rank as 0.
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return count_text(a.second) > count_text(b.second); });
        std::string joined;
        for (std::size_t i = 0; i < pairs.size() && i < 6; ++i) {
            if (i > 0) joined += " · ";
            joined += escape_controls(pairs[i].first) + " " + count_digits(pairs[i].second, answer.lossy);
        }
        out += "  ";
        append_padded(out, escape_controls(facet), 10);
        out += " " + joined + "\n";
    }
}

}  // namespace quarn::logs
