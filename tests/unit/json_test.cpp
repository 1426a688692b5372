// The JSON text of envelopes and events: sorting, escaping, numbers, UTF-8 repair.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "json.hpp"
#include "json_stream.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using nlohmann::json;

TEST(DumpJson, Cases) {
    // Each pair is a tree and the exact text dump_json must write. Members are sorted at every
    // depth, 64-bit extremes are written in full, doubles are written in shortest form with .0
    // kept on whole values, and NaN and infinity become null. Control characters become escapes
    // while the em dash stays raw. Bytes that are not UTF-8 become U+FFFD, and the cut-short
    // \xe2\x82 gives a single one. The literal is split so the b is not read as more hex digits of
    // the escape before it.
    const std::pair<json, const char*> cases[] = {
        {json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(1e100), "1e100"},
        {json(1.5e-7), "1.5e-7"},
        {json(0.1), "0.1"},
        {json(100.0), "100.0"},
        {json(-2.5), "-2.5"},
        {json(std::nan("")), "null"},
        {json(std::numeric_limits<double>::infinity()), "null"},
        {json("q\"b\\n\n\r\t\b\f\x01\x1f—"), R"("q\"b\\n\n\r\t\b\f\u0001\u001f—")"},
        {json("a\xff" "b\xe2\x82"), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
        {json::array({1, "x", nullptr, true}), R"([1,"x",null,true])"},
        {json::object(), "{}"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(dump_json(value), text);
}

TEST(DumpJson, InvalidUtf8InKeysIsReplacedToo) {
    json v = json::object();
    // \xc3 opens a two-byte character that never gets its second byte, so the key itself is
    // invalid; the object holds it raw until dump_json writes it.
    v["k\xc3"] = 1;
    EXPECT_EQ(dump_json(v), "{\"k\xef\xbf\xbd\":1}");
}

TEST(DumpJson, KeysAreRepairedBeforeSorting) {
    // When repair makes two keys equal, only one member is written. A valid key that merely
    // differs from U+FFFD keeps its own member. In the third case \xfe (value 2) sorts before \xff
    // (value 1), so 2 is kept, and it is written after "a", whose byte is below the lead byte of
    // U+FFFD.
    const struct {
        std::vector<std::pair<std::string, int>> members;
        std::string text;
    } cases[] = {
        // A key that needed no repair keeps its member.
        {{{"\xff", 1}, {"\xef\xbf\xbd", 2}}, "{\"\xef\xbf\xbd\":2}"},
        {{{"\xff", 1}, {"\xef\xbf\xbe", 2}}, "{\"\xef\xbf\xbd\":1,\"\xef\xbf\xbe\":2}"},
        // Of two repaired keys, the first in byte order.
        {{{"\xff", 1}, {"\xfe", 2}, {"a", 3}}, "{\"a\":3,\"\xef\xbf\xbd\":2}"},
    };
    for (const auto& c : cases) {
        json v = json::object();
        for (const auto& [key, value] : c.members) v[key] = value;
        EXPECT_EQ(dump_json(v), c.text);
        // Parsing the written text back checks it is well-formed JSON after the repair.
        EXPECT_FALSE(parse_json(dump_json(v)).is_discarded());
    }
}

// Builds depth levels: the object is one, and each of the depth - 1 bracket pairs is another, so
// nested(3) is {"n":[[]]}. depth must be at least 1, since depth - 1 is a size_t and 0 would wrap.
std::string nested(std::size_t depth) {
    return "{\"n\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ParseJson, WholeInputWithBoundedNesting) {
    using namespace std::string_literals;
    // All three readers must judge each text alike. The s suffix keeps embedded NUL bytes in the
    // std::string. A NUL refuses the text even after a complete document or inside a string. In
    // the second-to-last case the string ends after an escaped backslash, so the kMaxJsonDepth
    // brackets that follow sit inside the outer array, one level past the limit.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{\"auths\":{}}\0{\"credsStore\":\"keep-me\"}"s, false},
        {"{}\0"s, false},
        {"[\"a\0b\"]"s, false},
        {nested(100'000), false},
        {nested(kMaxJsonDepth + 1), false},
        {nested(kMaxJsonDepth), true},
        // Brackets inside strings, after escaped quotes, are not nesting.
        {"[\"\\\"" + std::string(10'000, '[') + "\"]", true},
        {"[\"\\\\\"," + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "]", false},
        {"{\"a\":[1,2,{\"b\":null}]}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(!parse_json(c.text).is_discarded(), c.valid);
        EXPECT_EQ(parse_json_explained(c.text).has_value(), c.valid);
        int calls = 0;
        // This callback returns true for every event, so it keeps each value; the NUL and depth
        // limits must hold on this overload too.
        const json::parser_callback_t count = [&](int, json::parse_event_t, json&) { return ++calls > 0; };
        EXPECT_EQ(!parse_json(c.text, count).is_discarded(), c.valid);
    }
    // Offsets count from zero: the NUL is the third byte, right after {}.
    EXPECT_EQ(parse_json_explained("{}\0x"s).error(), "NUL byte at offset 2");
    EXPECT_EQ(parse_json_explained(nested(600)).error(), "nesting deeper than 512 levels");
    // The parser's message does not quote what it read: that may be a token or a secret.
    for (const std::string text : {"{\"token\":\"tok-s3cr3t", "{\"data\":{\"K\":\"s3cr3t\u0001\"}}",
                                   "{\"token\":\"s3cr3t\\q\"}"}) {
        // The three texts fail at an unterminated string, a raw control character in a string and
        // the unknown escape \q. Each failure comes right after the secret-looking value.
        const auto err = parse_json_explained(text);
        ASSERT_FALSE(err.has_value()) << text;
        EXPECT_EQ(err.error().find("s3cr3t"), std::string::npos) << err.error();
        EXPECT_NE(err.error().find("syntax error"), std::string::npos) << err.error();
    }
}

TEST(ParseJsonAnswer, NumbersBeyondTheDoubleRangeReadAsNull) {
    // A number token too large for a double reads as null and one too small reads as 0.0. 1.8e308
    // already counts as too large, while 1.7976931348623157e308, the largest finite double, is
    // kept. Number text inside a string stays, even after an escaped quote or backslash.
    const struct {
        const char* text;
        std::optional<const char*> read;  // as dump_json writes it; absent: not JSON
    } cases[] = {
        {R"({"status":{"phase":"Running","currentVersion":1e400}})",
         R"({"status":{"currentVersion":null,"phase":"Running"}})"},
        {R"([-1E+999,2e308,1.8e308,1.7976931348623157e308,1e-400,"1e400"])",
         R"([null,null,null,1.7976931348623157e308,0.0,"1e400"])"},
        {R"(["a\"1e400",1e400])", R"(["a\"1e400",null])"},
        {R"(["\\",1e400])", R"(["\\",null])"},
        {"[1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000]",
         "[null]"},
        // Only a whole number token is replaced: what was not JSON stays so.
        {"[01e400]", std::nullopt},
        {"[1e400.5]", std::nullopt},
        {"[1e400 1]", std::nullopt},
        {"[true1e400]", std::nullopt},
        {"[1e400", std::nullopt},
        // A surrogate escape without its pair reads as U+FFFD; a pair and an escaped backslash do not.
        {R"(["a\ud800","\udc00b","\ud83d\ude00","\\ud800",1e400])",
         "[\"a\xEF\xBF\xBD\",\"\xEF\xBF\xBD" "b\",\"\xF0\x9F\x98\x80\",\"\\\\ud800\",null]"},
        {R"(["\ud800)", std::nullopt},
    };
    // After the loop, column 8 is where x sits in [1e400,x] as received, counting from 1; with the
    // four-byte null in place of the five-byte 1e400 it would sit one column earlier.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto doc = parse_json_answer(c.text);
        ASSERT_EQ(doc.has_value(), c.read.has_value()) << (doc ? dump_json(*doc) : doc.error());
        if (doc) {
            EXPECT_EQ(dump_json(*doc), *c.read);
        }
    }
    // Errors point into the text as received.
    EXPECT_NE(parse_json_answer("[1e400,x]").error().find("column 8"), std::string::npos)
        << parse_json_answer("[1e400,x]").error();
}

TEST(JsonRoundTrip, NamesWhatWouldNotComeBackAsItIs) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::optional<std::string> problem;
    } cases[] = {
        {R"({"a":18446744073709551616})", "integer 18446744073709551616 is outside the 64-bit range"},
        {R"({"a":-9223372036854775809})", "integer -9223372036854775809 is outside the 64-bit range"},
        {"[1" + std::string(400, '0') + "]", "integer 1" + std::string(39, '0') + "… is outside the 64-bit range"},
        {R"({"a":1e-400})", "number 1e-400 would be written back as 0.0"},
        {R"({"a":0.10000000000000000001})", "number 0.10000000000000000001 would be written back as 0.1"},
        {R"({"a":1E400})", "number 1E400 is outside the double range"},
        {R"({"auths":{"x":{}},"auths":{}})", R"(duplicate member "auths")"},
        {R"({"a":[{"k":1,"k\u0001":2,"k":3}]})", R"(duplicate member "k")"},
        // Kept as they are.
        {R"({"a":18446744073709551615,"b":-9223372036854775808,"c":[{"k":1},{"k":2}]})", std::nullopt},
        {R"([0.1,1.50,-0.0,1E2,2.5e-7,1.7976931348623157e308,5e-324,1e22,-12.5E-1])", std::nullopt},
        // Not JSON: the caller's other answer.
        {R"({"a":1,"a":)", std::nullopt},
        {"{\"a\":1,\"a\":2}\0"s, std::nullopt},
        {nested(100'000), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(json_round_trip_problem(c.text), c.problem);
    }
}

TEST(JsonReaders, AbsentForAWrongTypeOrAMissingLevel) {
    // Paths are member names after each slash, counted from the root. A missing level or a value
    // of another type gives nullptr or nullopt. int_at refuses a value only an unsigned 64-bit
    // integer holds, uint_at refuses a negative one, and int_member gives 0 where int_at would
    // give nullopt.
    const JsonValue doc = parse_json(R"({"s":"x","n":-3,"u":18446744073709551615,"b":true,"f":1.5,
                                        "o":{"s":"y","a":[1]},"null":null})");
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(member_at(doc, ""), &doc);
    EXPECT_EQ(text_member(doc, "/o/s"), "y");
    EXPECT_EQ(text_member(doc, "/n"), std::nullopt);
    EXPECT_EQ(string_at(doc, "/s/x"), nullptr);  // a level that is not an object
    EXPECT_EQ(member_at(doc, "/o/a/0"), nullptr);  // arrays are not walked
    EXPECT_EQ(int_at(doc, "/n"), -3);
    EXPECT_EQ(int_at(doc, "/u"), std::nullopt);  // beyond the signed range
    EXPECT_EQ(int_at(doc, "/f"), std::nullopt);
    EXPECT_EQ(int_member(doc, "/missing"), 0);
    EXPECT_EQ(uint_at(doc, "/u"), 18446744073709551615u);
    EXPECT_EQ(uint_at(doc, "/n"), std::nullopt);
    EXPECT_EQ(bool_at(doc, "/b"), true);
    EXPECT_EQ(bool_at(doc, "/null"), std::nullopt);
    EXPECT_EQ(bool_at(doc, "/s"), std::nullopt);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// The writer of accepted texts writes what the tree would, objects sorted at any depth and the
// last of repeated keys kept, and in pieces: what it offers to be written away, put together,
// is the whole, with no character split between pieces.
TEST(AppendJsonText, SortedAtAnyDepthAndWrittenInPieces) {
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {R"({"b":{"d":{"f":{"h":{"j":{"l":1,"k":2},"i":3},"g":4},"e":5},"c":6},"a":[{"y":1,"x":2}]})",
         R"({"a":[{"x":2,"y":1}],"b":{"c":6,"d":{"e":5,"f":{"g":4,"h":{"i":3,"j":{"k":2,"l":1}}}}}})"},
        {R"({"a":1,"a":2,"\u0061":3,"b":{"z":0}})", R"({"a":3,"b":{"z":0}})"},
        {R"({"n":18446744073709551617,"m":1e400,"s":"\ud800\n"})",
         R"({"m":1e400,"n":18446744073709551617,"s":"\ud800\n"})"},
        {"{\"z\":\"" + std::string(300000, 'y') + "\",\"a\":\"" + std::string(100000, 'x') + "\"}",
         "{\"a\":\"" + std::string(100000, 'x') + "\",\"z\":\"" + std::string(300000, 'y') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        std::string out;
        append_json_text(out, c.text);
        EXPECT_EQ(out, c.written);
        // The case holding 1e400 is compared only with its expected text, since its numbers and
        // surrogate escape do not come back from the tree as written.
        if (c.text.find("1e400") == std::string::npos) {
            EXPECT_EQ(out, dump_json(parse_json(c.text)));
        }
    }
    // A string of many-byte characters and escapes, each piece whole UTF-8.
    std::string text = "\"";
    // Every seventh unit is two escapes; the others are a four-byte and a two-byte character.
    // 40000 units fill several pieces, so piece ends must fall between characters.
    for (int i = 0; i < 40000; ++i) text += i % 7 == 0 ? "\\n\\u00e9" : "\xF0\x9F\x98\x80\xC3\xA9";
    text += "\"";
    std::string whole, pieces, out;
    append_json_text(whole, text);
    std::size_t drained = 0;
    // drain receives the buffer being filled and must leave it empty; each piece must already be
    // valid UTF-8 on its own.
    const std::function<void(std::string&)> drain = [&](std::string& s) {
        EXPECT_TRUE(is_valid_utf8(s));
        pieces += s;
        s.clear();
        ++drained;
    };
    append_json_text(out, text, false, &drain);
    EXPECT_GT(drained, 2u);
    // What stays in out after the last drain is the tail, so pieces then out must equal the
    // one-buffer result.
    EXPECT_EQ(pieces + out, whole);
    std::string decoded;
    for_each_string_piece(text, false, [&](std::string_view piece) {
        EXPECT_TRUE(is_valid_utf8(piece));
        decoded += piece;
    });
    std::string scratch;
    EXPECT_EQ(decoded, json_string_text(text, scratch));
    // Bytes that are not UTF-8 become U+FFFD, one for each cut-short character wherever a piece ends.
    std::string cut_short = "\"";
    // \xE2 needs two continuation bytes and gets one, so each repetition is a cut-short character;
    // 100001 of them must become exactly 100001 replacement characters, wherever the pieces end.
    for (int i = 0; i < 100001; ++i) cut_short += "\xE2\x82";
    cut_short += "\"";
    decoded.clear();
    for_each_string_piece(cut_short, true, [&](std::string_view piece) { decoded += piece; });
    EXPECT_EQ(utf8_length(decoded), 100001u);
    EXPECT_TRUE(is_valid_utf8(decoded));
}

}  // namespace
}  // namespace quarn
