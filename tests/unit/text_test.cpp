#include "util/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(HexLower, TwoDigitsPerByteHighHalfFirst) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(EscapeControls, EveryControlBecomesAVisibleEscape) {
    struct Case {
        std::string in;
        std::string one_line;    // escape_controls(in)
        std::string keep_lines;  // escape_controls(in, true)
    };
    const Case cases[] = {
        {"plain — text ✓", "plain — text ✓", "plain — text ✓"},
        {"a\tb\t", "a\tb\t", "a\tb\t"},  // a tab neither drives the terminal nor breaks the line
        {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", "\\x00\\x01\\x1f\\x7f"},
        {"\xc2\x80\xc2\x9b" "1m\xc2\x9f\xc2\xa0", "\\u0080\\u009b1m\\u009f\xc2\xa0", "\\u0080\\u009b1m\\u009f\xc2\xa0"},
        {"bad \x9b\xff\xe2\x82 end", "bad \\x9b\\xff\\xe2\\x82 end", "bad \\x9b\\xff\\xe2\\x82 end"},
        {"C:\\dir\\x1b", "C:\\dir\\x1b", "C:\\dir\\x1b"},  // backslashes are left as they are
        // Bidi embeddings, overrides and isolates and the separators are escaped; joiners stay.
        {"a\u202a\u202e\u2066\u2069\u2028\u2029b", "a\\u202a\\u202e\\u2066\\u2069\\u2028\\u2029b",
         "a\\u202a\\u202e\\u2066\\u2069\\u2028\\u2029b"},
        {"\u2029\u202f\u2065\u206a\u200d\u200b", "\\u2029\u202f\u2065\u206a\u200d\u200b", "\\u2029\u202f\u2065\u206a\u200d\u200b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.in));
        EXPECT_EQ(escape_controls(c.in), c.one_line);
        EXPECT_EQ(escape_controls(c.in, true), c.keep_lines);
        EXPECT_EQ(escape_controls(c.one_line), c.one_line);  // escaping twice changes nothing
    }
}

TEST(WhiteSpace, TrimsTheUnicodeWhiteSpaceSet) {
    struct Case {
        std::string in;
        std::string both;
        std::string end;
    };
    const Case cases[] = {
        {"", "", ""},
        {"x", "x", "x"},
        {" \t\n\v\f\rx y\r\n", "x y", " \t\n\v\f\rx y"},
        {"\u0085\u00a0x\u1680\u2000\u200a", "x", "\u0085\u00a0x"},
        {"\u2028\u2029\u202f\u205f\u3000x\u3000", "x", "\u2028\u2029\u202f\u205f\u3000x"},
        // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
        {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
        {"\u180e", "\u180e", "\u180e"},
        // Invalid bytes are not white space, nor is the tail of a broken sequence.
        {" \xc2 ", "\xc2", " \xc2"},
        {"x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.in));
        EXPECT_EQ(trim_ws(c.in), c.both);
        EXPECT_EQ(trim_end_ws(c.in), c.end);
        EXPECT_EQ(is_blank(c.in), c.both.empty());
    }
    EXPECT_TRUE(is_blank(" \u3000\n\u00a0"));
    EXPECT_FALSE(is_blank(" \u200b "));
}

}  // namespace
}  // namespace quarn
