// Log query inputs: time specs, levels, the scope and filters of a query, the request
// paths of the log API, and the exit code of a failed log request. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn::logs {

// Nanoseconds since 1970-01-01T00:00:00Z.
using Instant = std::int64_t;

namespace scope {
struct Resource { std::string project, resource; };
struct App { std::string project, app; };
struct Project { std::string project; };
struct Platform {};
}  // namespace scope
using LogScope = std::variant<scope::Resource, scope::App, scope::Project, scope::Platform>;

using OptString = std::optional<std::string>;

struct LogQuery {
    std::optional<std::int64_t> severity_min;
    std::optional<Instant> since, until;
    OptString level, source, stream, process, instance, component, node_id, q, cursor;
    std::int64_t limit = 200;
};

struct LevelFilter {
    enum class Kind { Exact, AtLeast } kind = Kind::Exact;
    std::string exact;         // lower-cased level name, for Exact
    std::int64_t at_least = 0; // severity number, for AtLeast
};

// A duration back from now ("30m", "-2h"), an RFC 3339 instant, or more than ten digits of
// raw nanoseconds. Out-of-range results are errors, never wrapped values.
std::expected<Instant, std::string> parse_time(std::string_view spec, Instant now);
// A --since or --until bound: "HH:MM" (UTC, today), else parse_time.
std::expected<Instant, std::string> parse_log_time(std::string_view spec, Instant now);
// YYYY-MM-DD[T ]HH:MM:SS[.frac][Z|±HH:MM|±HHMM]; nothing when the text is not that form or
// its instant does not fit in 64 bits.
std::optional<Instant> parse_rfc3339(std::string_view text);
// YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string rfc3339(Instant t);
// rfc3339(t) appended to `out`.
void append_rfc3339(std::string& out, Instant t);
// The lowest OpenTelemetry SeverityNumber of the level's band; 9 (info) for unknown names.
std::int64_t severity_of(std::string_view name);
// "warn+" → AtLeast(13); anything else → Exact(lower-cased text).
LevelFilter parse_level(std::string_view text);

std::string query_url(const LogScope& scope, const LogQuery& query);
std::string stats_url(const LogScope& scope, const LogQuery& query, std::size_t buckets);

// Whether a failed log request ran out of budget (exit 9): a 429, or a problem whose code
// names a quota or a budget. Any other failure maps by its status as every request's does.
bool budget_exhausted(int status, std::optional<std::string_view> code);

// a + b and a * b, absent when the result does not fit in 64 bits.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);

}  // namespace quarn::logs
