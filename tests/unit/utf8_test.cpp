#include "util/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace quarn {
namespace {

const std::string kFffd = "\xef\xbf\xbd";

TEST(Utf8, ValidityRepairAndLength) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
        std::size_t length;
    };
    const std::string r = kFffd;
    const Case cases[] = {
        {"", true, "", 0},
        {"plain", true, "plain", 5},
        {"é—€", true, "é—€", 3},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80", 1},        // U+1F600
        {"\xef\xbf\xbf", true, "\xef\xbf\xbf", 1},                // U+FFFF
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", 1},        // U+10FFFF
        {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
        {"\x80", false, r, 1},                                    // lone continuation
        {"\xc0\x80", false, r + r, 2},                            // overlong NUL
        {"\xc1\xbf", false, r + r, 2},
        {"\xe0\x80\x80", false, r + r + r, 3},                    // overlong, 3 bytes
        {"\xe0\x9f\xbf", false, r + r + r, 3},
        {"\xf0\x8f\xbf\xbf", false, r + r + r + r, 4},            // overlong, 4 bytes
        {"\xed\xa0\x80", false, r + r + r, 3},                    // surrogate U+D800
        {"\xed\xbf\xbf", false, r + r + r, 3},                    // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false, r + r + r + r, 4},            // above U+10FFFF
        {"\xf5\x80", false, r + r, 2},
        {"\xff", false, r, 1},
        {"a\xe2\x82", false, "a" + r, 3},                         // truncated at the end
        {"\xe2\x82x", false, r + "x", 3},                         // one maximal subpart
        {"\xf0\x9f\x98", false, r, 3},
        {"\xf0\x9f\x98\xe2\x82\xac", false, r + "€", 4},
        // The worked example of maximal-subpart substitution.
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", false,
         "a" + r + r + r + "b" + r + "c" + r + r + "d", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.in));
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
        EXPECT_EQ(utf8_length(c.in), c.length);
    }
}

}  // namespace
}  // namespace quarn
