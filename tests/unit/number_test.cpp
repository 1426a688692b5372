/*
 * Table-tests the signed and unsigned 64-bit decimal parsers. Each signed text is tried twice:
 * once with the default call, which refuses a leading plus sign, and once with the plus sign
 * allowed. Signs in the wrong place, spaces, exponents, hex prefixes, non-ASCII bytes and values
 * beyond the 64-bit range must all come back empty.
 */
#include "util/number.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(ParseI64, SignsDigitsAndRange) {
    struct Case {
        const char* text;
        // Expected result of the default call and of the call with PlusSign::Allowed; nullopt
        // means the text is rejected.
        std::optional<std::int64_t> refused_plus, allowed_plus;
    };
    const std::vector<Case> cases = {
        {"0", 0, 0}, {"007", 7, 7}, {"-12", -12, -12}, {"+12", std::nullopt, 12},
        {"9223372036854775807", INT64_MAX, INT64_MAX}, {"-9223372036854775808", INT64_MIN, INT64_MIN},
        {"9223372036854775808", std::nullopt, std::nullopt}, {"+9223372036854775808", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt}, {"-", std::nullopt, std::nullopt}, {"+", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt}, {"-+1", std::nullopt, std::nullopt}, {"--1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt}, {"1 ", std::nullopt, std::nullopt}, {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt}, {"\xd9\xa1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Quoting the text in the failure message shows which row failed and makes stray spaces
        // visible.
        EXPECT_EQ(parse_i64(c.text), c.refused_plus) << '"' << c.text << '"';
        EXPECT_EQ(parse_i64(c.text, PlusSign::Allowed), c.allowed_plus) << '"' << c.text << '"';
    }
}

TEST(ParseU64, DigitsOnlyWithinRange) {
    // The unsigned parser takes no sign at all, so '+1' fails even though leading zeros are fine,
    // and one past UINT64_MAX gives nullopt.
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("0042"), 42u);
    for (const char* bad : {"18446744073709551616", "-1", "+1", "", "1.0", " 1"})
        EXPECT_EQ(parse_u64(bad), std::nullopt) << '"' << bad << '"';
}

}  // namespace
}  // namespace quarn
