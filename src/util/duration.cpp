/*
 * Turns a duration into seconds: either a bare integer, or an integer followed by s, m or h,
 * scaled with overflow rejected.
 */
#include "util/duration.hpp"

#include "util/number.hpp"
#include "util/text.hpp"

namespace quarn {

std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
    text = trim_ws(text);
    if (text.empty()) return std::nullopt;
    if (auto whole = parse_i64(text, PlusSign::Allowed)) return whole;
    std::int64_t factor = 0;
    switch (text.back()) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        default: return std::nullopt;
    }
    // The sign belongs to the number, so "-5m" gives -300.
    auto n = parse_i64(text.substr(0, text.size() - 1), PlusSign::Allowed);
    if (!n) return std::nullopt;
    std::int64_t result = 0;
    // The product is rejected when it exceeds int64, e.g. a huge count of hours.
    if (__builtin_mul_overflow(*n, factor, &result)) return std::nullopt;
    return result;
}

}  // namespace quarn
