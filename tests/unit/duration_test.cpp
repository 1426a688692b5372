/*
 * Checks parse_duration_secs against a table of texts, each paired with the whole seconds it
 * should give or with std::nullopt where it must be refused. The accepted form is an optional
 * sign, decimal digits and at most one lowercase unit s, m or h, with Unicode spaces allowed
 * around it.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(ParseDurationSecs, Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> secs;
    };
    // The largest hour and minute counts are the last whose product with 3600 or 60 stays within
    // INT64_MAX. One more, as in 2562047788015216 × 3600 = 9223372036854777600, must be refused
    // rather than wrap.
    const std::vector<Case> cases = {
        {"90", 90}, {"90s", 90}, {"5m", 300}, {"2h", 7200}, {"+5s", 5}, {"-30s", -30}, {"0", 0},
        {"007", 7}, {" \u00a05m\u2003", 300}, {"1.5h", std::nullopt}, {"10S", std::nullopt},
        {"1d", std::nullopt}, {"10ms", std::nullopt}, {"m", std::nullopt}, {"", std::nullopt},
        {"   ", std::nullopt}, {"5 m", std::nullopt}, {"+", std::nullopt}, {"-s", std::nullopt},
        {"5\xc3\xa9", std::nullopt}, {"+-5", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"9223372036854775807s", INT64_MAX}, {"2562047788015215h", 2562047788015215 * 3600},
        {"2562047788015216h", std::nullopt}, {"-2562047788015216h", std::nullopt},
        {"153722867280912930m", 153722867280912930 * 60}, {"153722867280912931m", std::nullopt},
    };
    // The quoted text follows each failure, so blank or space-only inputs stay visible in the
    // report.
    for (const auto& c : cases) EXPECT_EQ(parse_duration_secs(c.text), c.secs) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quarn
