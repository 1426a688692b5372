/*
 * Turns user time specs, level names and query filters into the nanosecond instants, filters and
 * request paths the log commands send, and formats instants back as RFC 3339 text. read_rfc3339 is
 * shared by parse_rfc3339 and parse_time. Its three-way result lets parse_time tell text that is
 * not a timestamp from a timestamp that overflows. Date arithmetic goes through days_from_civil
 * and civil_from_days, and scalings that could leave the 64-bit range go through checked_add and
 * checked_mul, so they become errors. params builds the shared query string behind query_url and
 * stats_url.
 */
#include "logs/query.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/number.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn::logs {
namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years from March).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Counting years from March puts the leap day last, so January and February belong to the
    // previous year. Example: 2000-03-01 gives era 5, yoe 0, doy 0, and 5 * 146097 - 719468 =
    // 11017 days.
    y -= m <= 2;
    // Floor division for negative years, so each era starts at a year divisible by 400.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil { std::int64_t y; unsigned m, d; };

Civil civil_from_days(std::int64_t z) {
    // Shifts the epoch to 0000-03-01 so the inverse works on the same March-based eras as
    // days_from_civil.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 of a March-based year fall in the next civil year.
    return {yoe + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero; the quotient steps down when there is a remainder and
    // the signs differ. Example: floor_div(-1, 86400) is -1, not 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// NotRfc: the text is not in timestamp form; OutOfRange: it is, but its instant does not fit in 64
// bits.
enum class Rfc { NotRfc, OutOfRange, Ok };

struct RfcResult {
    Rfc state = Rfc::NotRfc;
    Instant value = 0;
};

RfcResult read_rfc3339(std::string_view s) {
    RfcResult none;
    // Fixed positions: YYYY-MM-DD at 0 to 9, the separator at 10, HH:MM:SS at 11 to 18.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' ||
        s[16] != ':')
        return none;
    auto year = parse_i64(s.substr(0, 4), PlusSign::Allowed);
    auto month = parse_i64(s.substr(5, 2), PlusSign::Allowed);
    auto day = parse_i64(s.substr(8, 2), PlusSign::Allowed);
    auto hour = parse_i64(s.substr(11, 2), PlusSign::Allowed);
    auto minute = parse_i64(s.substr(14, 2), PlusSign::Allowed);
    auto second = parse_i64(s.substr(17, 2), PlusSign::Allowed);
    if (!year || !month || !day || !hour || !minute || !second) return none;
    // Second 60 is accepted and counts as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return none;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        if (pos == start) return none;
        // Digits past the ninth are read and skipped, and shorter fractions are padded with zeros
        // on the right. Example: ".5" becomes "500000000", which is 500000000 ns.
        std::string frac(s.substr(start, std::min<std::size_t>(pos - start, 9)));
        frac.resize(9, '0');
        for (char c : frac) nanos = nanos * 10 + (c - '0');
    }
    std::int64_t offset = 0;
    // With no suffix, or with Z or z, the offset stays 0, which means UTC.
    if (pos < s.size() && s[pos] != 'Z' && s[pos] != 'z') {
        const char sign = s[pos];
        if (sign != '+' && sign != '-') return none;
        std::string_view r = s.substr(pos + 1);
        std::optional<std::int64_t> oh, om;
        // Both ±HH:MM and ±HHMM are read from fixed positions after the sign.
        if (r.size() >= 5 && r[2] == ':') {
            oh = parse_i64(r.substr(0, 2), PlusSign::Allowed);
            om = parse_i64(r.substr(3, 2), PlusSign::Allowed);
        } else if (r.size() >= 4) {
            oh = parse_i64(r.substr(0, 2), PlusSign::Allowed);
            om = parse_i64(r.substr(2, 2), PlusSign::Allowed);
        } else {
            return none;
        }
        if (!oh || !om) return none;
        offset = *oh * 3600 + *om * 60;  // two-character fields: no overflow
        if (sign == '-') offset = -offset;
    }
    // Every field is at most four characters, so only the final scaling can overflow.
    const std::int64_t days = days_from_civil(*year, *month, *day);
    // Subtracting the offset turns local time into UTC: 10:00+02:00 becomes 08:00Z.
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    // Before the epoch the fraction counts back up from the next whole second, which keeps the
    // earliest representable instants within range.
    const bool borrow = secs < 0 && nanos > 0;
    // Example: 1969-12-31T23:59:59.5Z has secs -1 and nanos 500000000. Borrowing gives 0 * kNanos
    // + (500000000 - kNanos) = -500000000, the same instant without first forming -kNanos.
    auto scaled = checked_mul(borrow ? secs + 1 : secs, kNanos);
    if (!scaled) return {Rfc::OutOfRange, 0};
    auto total = checked_add(*scaled, borrow ? nanos - kNanos : nanos);
    if (!total) return {Rfc::OutOfRange, 0};
    return {Rfc::Ok, *total};
}

// The last UTF-8 character of a non-empty text (an invalid byte counts as one).
std::size_t last_char_start(std::string_view s) {
    // Walks back over at most three continuation bytes (10xxxxxx) to the lead byte of a UTF-8
    // sequence of up to four bytes.
    std::size_t i = s.size() - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    // The walk stops at a byte that is not a continuation byte, so a valid tail here is exactly
    // one character; otherwise the last byte alone is the unit.
    if (is_valid_utf8(s.substr(i))) return i;
    return s.size() - 1;
}

void add_param(std::string& out, std::string_view name, const OptString& value) {
    // An absent filter adds nothing; a present one follows the scope and limit parameters, so it
    // always starts with '&'.
    if (!value) return;
    out += '&';
    out += name;
    out += '=';
    out += urlencode(*value);
}

// A cursor is sent as the server's link wrote it, so that it reads back the same whatever
// decoding the server applies: every character a query value may hold stays as it is ("+",
// "/", "=" and %XX escapes included); only the others ("&", "#", "%" without two hex digits,
// spaces, controls, bytes past ASCII) are percent-encoded.
std::string encode_cursor(std::string_view text) {
    // Unreserved and sub-delimiter characters, plus ':', '@', '/' and '?', are copied as they are.
    static constexpr std::string_view kKept = "-._~!$'()*+,;=:@/?";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' is kept only when two hex digits follow, so an existing escape passes through once
        // instead of turning into %25XX.
        const bool escape = c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        const bool alnum = is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (escape || alnum || (c != '\0' && kKept.find(c) != std::string_view::npos)) out.push_back(c);
        else out += urlencode(text.substr(i, 1));
    }
    return out;
}

std::string params(const LogScope& scope, const LogQuery& q, const std::string& limit) {
    std::string out;
    struct Visitor {
        std::string& out;
        void operator()(const scope::Resource& s) {
            out += "scope=project&scopeId=" + urlencode(s.project) + "&resource=" + urlencode(s.resource);
        }
        void operator()(const scope::App& s) {
            out += "scope=app&scopeId=" + urlencode(s.project) + "&app=" + urlencode(s.app);
        }
        void operator()(const scope::Project& s) { out += "scope=project&scopeId=" + urlencode(s.project); }
        void operator()(const scope::Platform&) { out += "scope=platform"; }
    };
    // The scope parameters come first, so every later parameter is appended with a leading '&'.
    std::visit(Visitor{out}, scope);
    // The limit arrives as text so that stats_url can send its bucket count in the same parameter.
    out += "&excludeAudit=true&limit=" + limit;
    add_param(out, "level", q.level);
    add_param(out, "source", q.source);
    add_param(out, "stream", q.stream);
    add_param(out, "process", q.process);
    add_param(out, "instance", q.instance);
    add_param(out, "component", q.component);
    add_param(out, "nodeId", q.node_id);
    add_param(out, "q", q.q);
    if (q.cursor) out += "&cursor=" + encode_cursor(*q.cursor);
    if (q.severity_min) out += "&severityMin=" + std::to_string(*q.severity_min);
    // since and until are sent as raw nanosecond integers.
    if (q.since) out += "&since=" + std::to_string(*q.since);
    if (q.until) out += "&until=" + std::to_string(*q.until);
    return out;
}

}  // namespace

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The builtin reports whether the exact sum fits; on overflow the wrapped value in r is thrown
    // away.
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    auto r = read_rfc3339(text);
    // Malformed and out-of-range text both give nothing here; only parse_time tells them apart.
    if (r.state != Rfc::Ok) return std::nullopt;
    return r.value;
}

std::expected<Instant, std::string> parse_time(std::string_view spec, Instant now) {
    const std::string_view t = trim_ws(spec);
    // Whitespace is trimmed before any form is tried, but error messages quote the spec as given.
    if (t.empty()) return std::unexpected(std::string("empty time spec"));
    const auto rfc = read_rfc3339(t);
    if (rfc.state == Rfc::Ok) return rfc.value;
    if (rfc.state == Rfc::OutOfRange)
        return std::unexpected("time out of range (after 2262 or before 1677): '" + std::string(spec) + "'");
    bool all_digits = true;
    for (char c : t) all_digits = all_digits && is_digit(c);
    // Ten digits or fewer go down the duration path, where a bare number has no valid unit and
    // fails. Eleven or more are raw nanoseconds. Example: "1234567890" fails on the unknown unit
    // '0'.
    if (all_digits && t.size() > 10) {
        const auto v = parse_i64(t);
        if (!v) return std::unexpected(std::string("number too large to fit in target type"));
        return *v;
    }
    // The unit is taken as one whole UTF-8 character so that an error can quote it.
    const std::size_t unit_at = last_char_start(t);
    const auto count = parse_i64(t.substr(0, unit_at), PlusSign::Allowed);
    if (!count) return std::unexpected("not a duration or timestamp: '" + std::string(spec) + "'");
    const std::string_view unit = t.substr(unit_at);
    std::int64_t secs = 0;
    if (unit == "d") secs = 86400;
    else if (unit == "h") secs = 3600;
    else if (unit == "m") secs = 60;
    else if (unit == "s") secs = 1;
    else return std::unexpected("unknown duration unit '" + std::string(unit) + "' (use s/m/h/d)");
    auto span = checked_mul(*count, secs);
    // Example: "30m" is 30 * 60 = 1800 s, then 1.8e12 ns, so the result is now - 1.8e12; "-2h"
    // lands two hours after now.
    if (span) span = checked_mul(*span, kNanos);
    std::optional<std::int64_t> result;
    // INT64_MIN is refused because its negation does not fit in 64 bits.
    if (span && *span != INT64_MIN) result = checked_add(now, -*span);
    if (!result) return std::unexpected("duration out of range: '" + std::string(spec) + "'");
    return *result;
}

std::expected<Instant, std::string> parse_log_time(std::string_view spec, Instant now) {
    // Only exactly HH:MM with two-digit fields takes this path; anything else, such as "9:30",
    // goes to parse_time.
    if (spec.size() == 5 && is_digit(spec[0]) && is_digit(spec[1]) && spec[2] == ':' && is_digit(spec[3]) && is_digit(spec[4])) {
        const int h = (spec[0] - '0') * 10 + (spec[1] - '0');
        const int m = (spec[3] - '0') * 10 + (spec[4] - '0');
        if (h > 23 || m > 59) return std::unexpected("not a time of day: '" + std::string(spec) + "'");
        constexpr Instant kDay = 86'400'000'000'000;
        // Floors now to midnight UTC. For a negative now that is not on a day boundary, truncation
        // rounds up, so one day is taken off.
        Instant day = now / kDay * kDay;
        if (now < 0 && now % kDay != 0) day -= kDay;
        const auto t = checked_add(day, (static_cast<Instant>(h) * 3600 + m * 60) * 1'000'000'000);
        if (!t) return std::unexpected("time out of range: '" + std::string(spec) + "'");
        return *t;
    }
    return parse_time(spec, now);
}

void append_rfc3339(std::string& out, Instant t) {
    // floor_div instead of '/' so that an instant before the epoch belongs to the earlier second:
    // -1 ns is second -1 with 999999999 ns.
    const std::int64_t secs = floor_div(t, kNanos);
    // The remainder, not t - secs * kNanos: that product leaves the range for the earliest instants.
    std::int64_t nanos = t % kNanos;
    if (nanos < 0) nanos += kNanos;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    const Civil c = civil_from_days(days);
    // Every instant lies between the years 1677 and 2262: four digits.
    char buf[] = "0000-00-00T00:00:00.000Z";
    // Writes the low `digits` decimal digits of v, right to left and zero-padded, into the fixed
    // template.
    auto put = [&](std::size_t at, std::int64_t v, int digits) {
        for (int k = digits - 1; k >= 0; --k, v /= 10) buf[at + static_cast<std::size_t>(k)] = static_cast<char>('0' + v % 10);
    };
    put(0, c.y, 4);
    put(5, c.m, 2);
    put(8, c.d, 2);
    put(11, sod / 3600, 2);
    put(14, sod / 60 % 60, 2);
    put(17, sod % 60, 2);
    // Only milliseconds are shown; the rest of the fraction is truncated, not rounded.
    put(20, nanos / 1'000'000, 3);
    out.append(buf, sizeof buf - 1);
}

std::string rfc3339(Instant t) {
    std::string out;
    append_rfc3339(out, t);
    return out;
}

std::int64_t severity_of(std::string_view name) {
    if (name == "trace") return 1;
    if (name == "debug") return 5;
    // Aliases share their band's number; any other name, including "info" and empty text, falls
    // through to 9.
    if (name == "warn" || name == "warning") return 13;
    if (name == "err" || name == "error") return 17;
    if (name == "fatal" || name == "crit" || name == "critical") return 21;
    return 9;
}

LevelFilter parse_level(std::string_view text) {
    LevelFilter f;
    // Only a trailing '+' selects AtLeast, and the name is then mapped by severity_of, so an
    // unknown name gives AtLeast(9). Example: "Error+" gives AtLeast(17).
    const bool at_least = !text.empty() && text.back() == '+';
    std::string lower(at_least ? text.substr(0, text.size() - 1) : text);
    for (char& c : lower) c = ascii_lower(c);
    if (at_least) {
        f.kind = LevelFilter::Kind::AtLeast;
        f.at_least = severity_of(lower);
    } else {
        f.exact = std::move(lower);
    }
    return f;
}

std::string query_url(const LogScope& scope, const LogQuery& query) {
    return "/v1/logs?" + params(scope, query, std::to_string(query.limit));
}

std::string stats_url(const LogScope& scope, const LogQuery& query, std::size_t buckets) {
    return "/v1/logs/stats?" + params(scope, query, std::to_string(buckets));
}

bool budget_exhausted(int status, std::optional<std::string_view> code) {
    if (status == 429) return true;
    // Codes match by substring, so any code containing "quota" or "budget" counts; with no code,
    // only a 429 counts.
    return code && (code->find("quota") != std::string_view::npos || code->find("budget") != std::string_view::npos);
}

}  // namespace quarn::logs
