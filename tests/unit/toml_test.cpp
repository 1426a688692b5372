/*
 * Tests the TOML reader. parse yields either a document, whose root() is a Table of Items (key,
 * key_position, value Node) in document order, or an error carrying message, report and position.
 * The tests cover value decoding, lines and columns counted in characters, exact messages for
 * forbidden input, the kMaxDepth nesting bound, duplicate detection in large tables, and byte
 * scanning at every word alignment. Where a test keeps the input in a named string, that string
 * outlives the parsed document as the test comments require.
 */
#include "toml.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::toml {
namespace {

// Reduces a parse to "accepted" or to the bare error message without the position report, so each
// case compares a single string.
std::string message_of(std::string_view text) {
    const auto doc = parse(text);
    return doc ? std::string("accepted") : doc.error().message;
}

TEST(TomlRead, KeepsDocumentOrderAndPositions) {
    // Mixes a bare key, a two-byte UTF-8 string with a trailing comment, a quoted Cyrillic key,
    // and an inline table inside an array.
    const std::string text = "zeta = 1\nalpha = \"é\" # c\n[t]\n  \"ключ\" = [1, { q = 2 }]\n[a]\n";
    const auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().report;
    const Table root = doc->root();
    // Items keep document order rather than being sorted: two keys, then table "t" before table
    // "a".
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].key, "zeta");
    EXPECT_EQ(root[1].key, "alpha");
    EXPECT_EQ(root[2].key, "t");
    EXPECT_EQ(root[3].key, "a");
    // The value "é" starts at column 9, because "alpha = " is eight characters. Its length counts
    // bytes: two quotes plus the two-byte é gives 4.
    const Position alpha = root[1].value.position();
    EXPECT_EQ(alpha.line, 2u);
    EXPECT_EQ(alpha.column, 9u);
    EXPECT_EQ(alpha.length, 4u);  // the quotes and two bytes
    EXPECT_EQ(root[1].value.string(), "é");
    const Item key = root[2].value.table()[0];
    EXPECT_EQ(key.key, "ключ");
    EXPECT_EQ(key.key_position.line, 4u);
    EXPECT_EQ(key.key_position.column, 3u);
    // Walks from t to "ключ", then to array element 1 (the inline table), then to its first value
    // q.
    const Node q = key.value.array()[1].table()[0].value;
    // Columns count characters: the Cyrillic key takes four columns, not eight.
    EXPECT_EQ(q.position().column, 22u);
    EXPECT_EQ(q.integer(), 2);
    // A table opened by a header is positioned at the header, and source() gives the header text.
    EXPECT_EQ(root[2].value.position().column, 1u);  // a header table: at its header
    EXPECT_EQ(root[2].value.source(), "[t]");
}

TEST(TomlRead, Values) {
    const auto doc = parse(
        "i = -9223372036854775808\nh = 0xDEAD_beef\no = 0o777\nb = 0b1010\nf = 6.626e-34\nn = -nan\ninf = -inf\n"
        "s = \"\\u00e9\\U0001F600\\t\"\nl = '\\raw'\nml = \"\"\"\r\none \\\r\n   two\r\n\"\"\"\nq = '''''x'''''\n"
        "odt = 1979-05-27 07:32:00.123456789123-07:30\nld = 2000-02-29\nlt = 23:59:59\n");
    ASSERT_TRUE(doc) << doc.error().report;
    const Table r = doc->root();
    // -9223372036854775808 is accepted even though its magnitude is one past the largest positive
    // int64.
    EXPECT_EQ(r[0].value.integer(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r[1].value.integer(), 0xDEADBEEF);
    EXPECT_EQ(r[2].value.integer(), 0777);
    EXPECT_EQ(r[3].value.integer(), 10);
    EXPECT_DOUBLE_EQ(r[4].value.floating(), 6.626e-34);
    EXPECT_TRUE(std::isnan(r[5].value.floating()));
    EXPECT_EQ(r[6].value.floating(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(r[7].value.string(), "é\U0001F600\t");
    EXPECT_EQ(r[8].value.string(), "\\raw");
    EXPECT_EQ(r[9].value.string(), "one two\n");  // CRLF read as LF, the line-ending backslash trims
    // Up to two quotes may sit inside each delimiter, so '''''x''''' holds ''x''.
    EXPECT_EQ(r[10].value.string(), "''x''");
    EXPECT_EQ(r[11].value.type(), Type::OffsetDateTime);
    // The fraction keeps its first nine digits (123456789), and the offset -07:30 is stored in
    // minutes as -(7 × 60 + 30) = -450.
    EXPECT_EQ(r[11].value.datetime(), (DateTime{1979, 5, 27, 7, 32, 0, 123456789, -450}));
    EXPECT_EQ(r[12].value.type(), Type::LocalDate);
    EXPECT_EQ(r[13].value.type(), Type::LocalTime);
}

// The fifth character of a float can be its exponent's sign; only four digits and '-' make a date.
TEST(TomlRead, NumbersAndDatesByTheTokensWholeShape) {
    // In "123e-6", "100e-2" and "1_0e-2" the fifth character is '-', as in a date, so the reader
    // must look at the whole token rather than its first five characters.
    const std::pair<std::string, double> floats[] = {
        {"1.5e-6", 1.5e-6}, {"2.5E-3", 2.5e-3}, {"3.0e-1", 0.3}, {"123e-6", 123e-6},
        {"100e-2", 1.0},    {"1_0e-2", 0.1},    {"-1.5e-6", -1.5e-6}, {"+12e-34", 12e-34},
    };
    for (const auto& [tok, want] : floats) {
        // The same token is read bare, in an array, in an inline table, and in an array of inline
        // tables under a header, since each context ends a token differently.
        for (const std::string& text : {"a = " + tok + "\n", "a = [" + tok + ", " + tok + "]\n", "a = {b = " + tok + "}\n",
                                        "[t]\na = [{b = [" + tok + "]}]\n"}) {
            SCOPED_TRACE(text);
            const auto doc = parse(text);
            ASSERT_TRUE(doc) << doc.error().report;
            Node n = doc->root()[0].value;
            while (n.type() != Type::Float) n = n.type() == Type::Array ? n.array()[0] : n.table()[0].value;
            EXPECT_DOUBLE_EQ(n.floating(), want);
        }
    }
    const std::pair<std::string, Type> dates[] = {
        {"1979-05-27", Type::LocalDate}, {"1979-05-27 07:32:00", Type::LocalDateTime}, {"07:32:00", Type::LocalTime}};
    for (const auto& [tok, type] : dates) {
        const std::string text = "a = [" + tok + "]\n";  // outlives the document
        const auto doc = parse(text);
        ASSERT_TRUE(doc) << doc.error().report;
        EXPECT_EQ(doc->root()[0].value.array()[0].type(), type) << tok;
    }
    // A token that looks like a date or a float but does not match the full shape is rejected with
    // the whole token quoted.
    EXPECT_EQ(message_of("a = 1234-5\n"), "Error while parsing date-time: invalid date-time '1234-5'");
    EXPECT_EQ(message_of("a = 1.5e-6x\n"), "Error while parsing float: invalid float '1.5e-6x'");
}

TEST(TomlRead, RejectsWhatTomlForbids) {
    const std::pair<std::string, std::string> cases[] = {
        // Inputs on which other readers have crashed.
        {"é", "Error while parsing document: expected a key, a table header or a comment, saw 'é'"},
        {"[&]", "Error while parsing key: expected a key, saw '&'"},
        {"t=[}", "Error while parsing value: expected a value, saw '}'"},
        {"l=7100-04-7p 1 ", "Error while parsing date-time: invalid date-time '7100-04-7p'"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", "Error while parsing document: expected a key, a table header or a comment, saw '\xEF\xBB\xBF'"},
        {"a = \"\xff\"\n", "invalid UTF-8"},
        {"a = 9223372036854775808\n", "Error while parsing integer: '9223372036854775808' is out of the 64-bit range"},
        {"a = 0x8000000000000000\n", "Error while parsing integer: '0x8000000000000000' is out of the 64-bit range"},
        {"a = 2001-02-29\n", "Error while parsing date-time: invalid date-time '2001-02-29'"},
        {"a = \"\\ud800\"\n", "Error while parsing string: \\u escape is not a Unicode scalar value"},
        {"a = 1\r\n\rb = 2\n", "Error while parsing document: expected a key, a table header or a comment, saw '\\r'"},
        {"# \x01\n", "Error while parsing comment: control character '\\u0001' is not allowed"},
        // Tables defined twice, in each way it can happen.
        {"a = {x = 1}\na.y = 2\n", "duplicate key `a` in document root"},
        {"a = {x = 1}\n[a.b]\n", "duplicate key `a` in document root"},
        {"a = [1]\n[[a]]\n", "duplicate key `a` in document root"},
        {"[a]\nb.c = 1\n[a.b]\n", "duplicate key `b` in table `a`"},
        {"[a.b.c]\n[a]\nb.c.d = 1\n", "duplicate key `c` in table `a.b`"},
        {"x = {a.b = 1, a = 2}\n", "duplicate key `a` in table `x`"},
        {"x = {a = {b = 1}, a.c = 2}\n", "duplicate key `a` in table `x`"},
        {"[[a]]\n[a]\n", "duplicate key `a` in document root"},
    };
    // Messages are compared exactly, including the named key and the table path where the conflict
    // is found.
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message_of(text), want);
    }
    // These cases resemble the redefinitions above but are legal TOML, so the duplicate check must
    // not reject them.
    const std::string accepted[] = {
        "[a]\nb.c = 1\n[a.b.d]\n",           // a sub-table of a dotted-key table
        "[a.b.c]\n[a]\nb.d = 1\n",           // dotted keys into a table only implied by a header
        "[[a]]\nb.c = 1\n[[a]]\nb.c = 2\n",  // each element of an array of tables starts afresh
        "[a.b]\n[a]\n",                       // a header for a table that was only implied
        "x = {a.b = 1, a.c = 2}\n",
    };
    for (const auto& text : accepted) EXPECT_EQ(message_of(text), "accepted") << text;
}

TEST(TomlRead, NestingIsBounded) {
    // Builds "x = " followed by n openers and n closers. For inline tables, the value 1 is put in
    // the innermost table so the document is complete.
    auto nested = [](std::size_t n, const std::string& open, const std::string& close) {
        std::string s = "x = ";
        for (std::size_t i = 0; i < n; ++i) s += open;
        if (open == "{a=") s += "1";
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s + "\n";
    };
    auto dotted = [](std::size_t n) {
        std::string s = "a";
        for (std::size_t i = 1; i < n; ++i) s += ".a";
        return s;
    };
    const std::string deep = "nesting deeper than 128 levels";
    // Exactly kMaxDepth levels are accepted and one more is refused, both for arrays and for
    // inline tables.
    EXPECT_EQ(message_of(nested(kMaxDepth, "[", "]")), "accepted");
    EXPECT_EQ(message_of(nested(kMaxDepth + 1, "[", "]")), deep);
    EXPECT_EQ(message_of(nested(kMaxDepth, "{a=", "}")), "accepted");
    EXPECT_EQ(message_of(nested(kMaxDepth + 1, "{a=", "}")), deep);
    // With 300000 openers and no closers, the result is still the depth message rather than an
    // unterminated-value error.
    EXPECT_EQ(message_of(nested(300000, "[", "")), deep);
    // Dotted keys count toward depth one segment per level, both in a key-value pair and in a
    // table header.
    EXPECT_EQ(message_of(dotted(kMaxDepth) + " = 1\n"), "accepted");
    EXPECT_EQ(message_of(dotted(kMaxDepth + 1) + " = 1\n"), deep);
    EXPECT_EQ(message_of(dotted(300000) + " = 1\n"), deep);
    EXPECT_EQ(message_of("[" + dotted(300000) + "]\n"), deep);
    // Depth adds up across a header, dotted keys and the value.
    EXPECT_EQ(message_of("[" + dotted(100) + "]\n" + dotted(20) + " = " + nested(10, "[", "]").substr(4)), deep);
}

// The scanners read eight bytes at a time: every byte value, at every place in a word.
TEST(TomlRead, EveryByteAtEveryAlignment) {
    // Bare-key characters: ASCII letters, digits, '-' and '_'.
    auto bare = [](unsigned c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    for (unsigned c = 0; c < 256; ++c) {
        // Shifts 0 through 8 place the tested byte at each offset within an eight-byte word and
        // one past it.
        for (std::size_t shift = 0; shift < 9; ++shift) {
            const std::string head(shift, 'k');
            const std::string ch(1, static_cast<char>(c));
            SCOPED_TRACE(std::to_string(c) + " after " + std::to_string(shift));
            // In a bare key: one key when the byte is bare, else something else or a failure.
            const std::string key_text = head + "a" + ch + "bcdefghij = 1\n";  // outlives the document
            const auto key = parse(key_text);
            if (bare(c)) {
                ASSERT_TRUE(key) << key.error().report;
                EXPECT_EQ(key->root()[0].key, head + "a" + ch + "bcdefghij");
            } else if (key) {
                // A byte that is not bare may still parse, as '.' does by making a dotted key, but
                // the whole text must never come out as one key.
                EXPECT_NE(key->root()[0].key, head + "a" + ch + "bcdefghij");
            }
            // In a basic string: kept when allowed, refused at its place when not.
            const bool allowed = c == '\t' || (c >= 0x20 && c != 0x7F && c != '"' && c != '\\' && c < 0x80);
            const std::string str_text = "s = \"" + head + ch + "0123456789abcdef\"\n";
            const auto str = parse(str_text);
            if (allowed) {
                ASSERT_TRUE(str) << str.error().report;
                EXPECT_EQ(str->root()[0].value.string(), head + ch + "0123456789abcdef");
            } else if (c < 0x80 && c != '"' && c != '\\') {
                ASSERT_FALSE(str);
                // "s = \"" is five bytes, so a refused byte lies at offset 5 + shift. A line feed
                // is reported at offset 4, the opening quote, as an unterminated string.
                EXPECT_EQ(str.error().position.offset, c == '\n' ? 4 : 5 + shift);  // a line feed: unterminated
            }
        }
    }
}

// Lines and columns as counted from the start, for keys and values on lines of every length
// around and across the reader's stride, with characters of several bytes.
TEST(TomlRead, PositionsAgreeWithCountingFromTheStart) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        // Line i has i % 37 leading spaces and i % 11 x's. Every third line adds "é日", and every
        // fifth line adds a comment of multi-byte characters and ends in CRLF, so line lengths and
        // byte-versus-character counts vary across the eight-byte stride.
        text += std::string(static_cast<std::size_t>(i % 37), ' ') + "k" + std::to_string(i) + " = \"" +
                std::string(static_cast<std::size_t>(i % 11), 'x') + (i % 3 == 0 ? "é日" : "") + "\"" +
                (i % 5 == 0 ? " # ✓✓\r\n" : "\n");
    }
    const auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().report;
    // Recounts from offset zero. A '\n' starts a new line, and any byte that is not a UTF-8
    // continuation byte (10xxxxxx) advances the column, so a '\r' counts as one column.
    auto expect_at = [&](const Position& p) {
        std::uint32_t line = 1, column = 1;
        for (std::size_t i = 0; i < p.offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        EXPECT_EQ(p.line, line) << p.offset;
        EXPECT_EQ(p.column, column) << p.offset;
    };
    const Table root = doc->root();
    ASSERT_EQ(root.size(), 300u);
    for (std::size_t i = 0; i < root.size(); ++i) {
        expect_at(root[i].key_position);
        expect_at(root[i].value.position());
    }
}

TEST(TomlRead, LargeTablesStillFindDuplicates) {
    std::string text;
    // 5000 distinct keys must parse. A repeated key is then caught, and the quoted key "k17"
    // counts as the same key as the bare k17.
    for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    ASSERT_TRUE(parse(text));
    EXPECT_EQ(message_of(text + "k4321 = 0\n"), "duplicate key `k4321` in document root");
    EXPECT_EQ(message_of(text + "\"k17\" = 0\n"), "duplicate key `k17` in document root");
}

TEST(TomlRead, ReportsPointAtTheFault) {
    const auto doc = parse("a = 1\nb = \"é\" x\n");
    ASSERT_FALSE(doc);
    // Column 9 is the x, counting é as one character: in `b = "é" x` the string takes columns 5 to
    // 7, and column 8 is a space.
    EXPECT_EQ(doc.error().report,
              "TOML parse error at line 2, column 9\n"
              "  |\n"
              "2 | b = \"é\" x\n"
              "  |         ^\n"
              "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n");
    const auto bad = parse("a = \"ok\"\nb = \"\xC3\"\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().position.line, 2u);
    EXPECT_EQ(bad.error().position.column, 6u);
}

}  // namespace
}  // namespace quarn::toml
