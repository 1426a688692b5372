/*
 * Parses decimal integers strictly: only digits after an optional leading sign for the signed
 * form, checked before std::from_chars converts them and rejects overflow.
 */
#include "util/number.hpp"

#include <algorithm>
#include <charconv>

namespace quarn {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view s, PlusSign plus) {
    const bool plus_led = plus == PlusSign::Allowed && s.starts_with('+');
    // Everything after a single sign must be digits, so "", "+-5" and "- 5" fail.
    const std::string_view digits = s.starts_with('-') || plus_led ? s.substr(1) : s;
    if (!all_digits(digits)) return std::nullopt;
    // '+' passes only with PlusSign::Allowed; once stripped, "+42" parses as 42.
    if (plus_led) s = digits;  // from_chars takes no "+"
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports an error beyond the range, e.g. for 9223372036854775808.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // No sign is taken here: "-1" and "+1" both fail rather than wrapping.
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace quarn
