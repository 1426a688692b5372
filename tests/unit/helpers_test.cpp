/*
 * Checks the shared text, environment and file helpers: URL and hex encoding, strict base64url
 * decoding, reading a token's exp claim, home directory and clock lookup, EnvRule checks, UTF-8
 * validation and repair, control escaping, Unicode white-space trimming, and bounded reads and
 * writes of regular files only. Most tests are tables run in a loop, with the input attached to
 * each failure through SCOPED_TRACE or a streamed message. The fixtures restore the environment
 * variables they touch and remove the directory they create.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quarn {
namespace {

// Encodes bytes as base64url without padding by shifting each byte into acc and emitting a
// character whenever six unused bits are held. For the single byte of "a", eight bits give one
// character and leave two. The tail step shifts those two left by four to make a second character.
std::string b64url(std::string_view bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // acc may lose its high bits as bytes keep arriving. This does no harm, because at most
        // the 13 lowest bits are ever read.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(abc[(acc >> bits) & 63]);
        }
    }
    // Leftover bits fill the high end of one last character, with zero bits below them. The unused
    // bits are therefore zero, as the strict decoder requires.
    if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
    return out;
}

// Only the middle segment carries the claims. The first segment is a fixed text and the last a
// literal placeholder, from which the cases still expect an exp to be read.
std::string token(std::string_view claims) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(claims) + ".sig"; }

// Only letters, digits and -._~ pass through. Every other byte becomes % followed by two uppercase
// hex digits, so a two-byte UTF-8 character yields two escapes, and NUL and 0xFF are escaped like
// any byte.
TEST(HelpersUrlencode, EncodesAllButUnreserved) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"AZaz09", "AZaz09"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"/", "%2F"},
        {"é", "%C3%A9"},
        {"+%", "%2B%25"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(urlencode(in), want) << in;
}

TEST(HelpersHexLower, TwoDigitsPerByteHighHalfFirst) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

// Decoding is strict. It refuses padding, standard-alphabet characters, spaces, and a length that
// leaves one lone character, and it requires the unused low bits of the final character to be
// zero.
TEST(HelpersBase64url, StrictDecoding) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_8", "\xfb\xff"},
        {"YQ==", std::nullopt},   // padding
        {"YR", std::nullopt},     // non-zero unused bits
        {"YWJ", std::nullopt},    // non-zero unused bits
        {"Y", std::nullopt},      // six bits cannot make a byte
        {"+/8", std::nullopt},    // standard alphabet
        {"YW Jj", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(base64url_decode(in), want) << in;
}

// The exp claim must be a JSON integer within int64; a fraction, an exponent, a string or null is
// refused. A token without a dot, a claims segment that is not a complete object, and padding are
// refused as well.
TEST(HelpersJwtExp, ReadsIntegerExpClaim) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {token(R"({"exp":1700000000})"), 1700000000},
        {token(R"({"sub":"x","exp":-5})"), -5},
        {token(R"({"exp":0})"), 0},
        {token(R"({"exp":9223372036854775807})"), max},
        {token(R"({"exp":-9223372036854775808})"), min},
        {token(R"({"exp":9223372036854775808})"), std::nullopt},
        {token(R"({"exp":-9223372036854775809})"), std::nullopt},
        {token(R"({"exp":1.7e9})"), std::nullopt},
        {token(R"({"exp":1700000000.0})"), std::nullopt},
        {token(R"({"exp":"1700000000"})"), std::nullopt},
        {token(R"({"exp":null})"), std::nullopt},
        {token(R"({"iat":1})"), std::nullopt},
        {token(R"([1700000000])"), std::nullopt},
        {token(R"({"exp":1)"), std::nullopt},
        {token(""), std::nullopt},
        {"x." + b64url(R"({"exp":42})"), 42},  // two segments are enough
        {b64url(R"({"exp":42})"), std::nullopt},  // one segment is not
        {"x." + b64url(R"({"exp":42})") + "=.sig", std::nullopt},
        // {"exp":12} is 10 bytes: the last character carries four unused bits.
        {"x.eyJleHAiOjEyfQ.sig", 12},
        {"x.eyJleHAiOjEyfR.sig", std::nullopt},
    };
    for (const auto& [tok, want] : cases) EXPECT_EQ(jwt_exp(tok), want) << tok;
}

// Saves and clears the four home variables before each test and restores them after, so each case
// starts from none of them.
class HelpersHomeDir : public ::testing::Test {
protected:
    static constexpr const char* kVars[] = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};
    void SetUp() override {
        for (const char* v : kVars) {
            if (const char* s = std::getenv(v)) saved_[v] = s;
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (const char* v : kVars) {
            auto it = saved_.find(v);
            if (it == saved_.end()) {
                ::unsetenv(v);
            } else {
                ::setenv(v, it->second.c_str(), 1);
            }
        }
    }
    std::map<std::string, std::string> saved_;
};

// The expected order is a non-empty HOME, then a non-empty USERPROFILE, then HOMEDRIVE joined with
// HOMEPATH. HOMEDRIVE alone gives std::nullopt, while both empty give an empty text.
TEST_F(HelpersHomeDir, FirstUsableSourceWins) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u"},
        {{{"HOME", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\x"}}, "C:\\Users\\x"},
        {{{"USERPROFILE", ""}, {"HOMEDRIVE", ""}, {"HOMEPATH", ""}}, ""},
        {{{"HOMEDRIVE", "C:"}}, std::nullopt},
        {{{"HOME", "/caf\xc3"}}, "/caf\xc3"},  // taken as given, no UTF-8 check
    };
    for (const auto& c : cases) {
        for (const char* v : kVars) ::unsetenv(v);
        std::string desc;
        for (const auto& [k, v] : c.env) {
            ::setenv(k.c_str(), v.c_str(), 1);
            desc += k + "=" + v + " ";
        }
        EXPECT_EQ(home_dir(), c.want) << desc;
    }
}

TEST(HelpersNowSecs, ReadsTheWallClockInSeconds) {
    // Seconds of the calendar clock: not milliseconds, nor a clock that starts at boot.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto now = now_secs();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// The rule fields combine. nonempty refuses an empty value, and utf8 refuses invalid bytes but not
// an empty value. Without utf8, invalid bytes come back unchanged.
TEST(HelpersEnvVar, RulesDecideWhatCountsAsSet) {
    constexpr const char* kName = "QUARN_TEST_ENV_VAR";
    struct Case {
        std::optional<std::string> value;  // absent: unset
        EnvRule rule;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, {}, std::nullopt},
        {"", {}, ""},
        {"", {.utf8 = true}, ""},  // an empty text is still a text
        {"", {.nonempty = true}, std::nullopt},
        {"caf\xc3", {.nonempty = true}, "caf\xc3"},
        {"caf\xc3", {.utf8 = true}, std::nullopt},
        {"caf\xc3\xa9", {.nonempty = true, .utf8 = true}, "caf\xc3\xa9"},
        {"", {.nonempty = true, .utf8 = true}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv(kName, c.value->c_str(), 1);
        else ::unsetenv(kName);
        EXPECT_EQ(env_var(kName, c.rule), c.want)
            << c.value.value_or("(unset)") << " nonempty=" << c.rule.nonempty << " utf8=" << c.rule.utf8;
    }
    ::unsetenv(kName);
}

// U+FFFD in UTF-8, the replacement character that utf8_lossy puts in place of broken input.
const std::string kFffd = "\xef\xbf\xbd";

// utf8_length counts each valid sequence as one but each byte of a broken one as one, so
// "a\xe2\x82" has length 3 while its repair holds two characters. A well-begun sequence cut short
// becomes a single U+FFFD, as in "\xe2\x82x". A byte that cannot continue the sequence before it
// gets its own.
TEST(HelpersUtf8, ValidityRepairAndLength) {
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
        // Whatever the input, the repaired text must itself be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
        EXPECT_EQ(utf8_length(c.in), c.length);
    }
}

TEST(HelpersEscapeControls, EveryControlBecomesAVisibleEscape) {
    struct Case {
        std::string in;
        std::string one_line;    // escape_controls(in)
        std::string keep_lines;  // escape_controls(in, true)
    };
    // The C1 literal is split after \x9b because a C++ hex escape takes every hex digit that
    // follows, and the 1 would otherwise join it.
    const Case cases[] = {
        {"plain — text ✓", "plain — text ✓", "plain — text ✓"},
        {"a\tb\t", "a\tb\t", "a\tb\t"},  // a tab neither drives the terminal nor breaks the line
        {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", "\\x00\\x01\\x1f\\x7f"},
        {"\xc2\x80\xc2\x9b" "1m\xc2\x9f\xc2\xa0", "\\u0080\\u009b1m\\u009f\xc2\xa0", "\\u0080\\u009b1m\\u009f\xc2\xa0"},
        {"bad \x9b\xff\xe2\x82 end", "bad \\x9b\\xff\\xe2\\x82 end", "bad \\x9b\\xff\\xe2\\x82 end"},
        {"C:\\dir\\x1b", "C:\\dir\\x1b", "C:\\dir\\x1b"},  // backslashes are left as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.in));
        EXPECT_EQ(escape_controls(c.in), c.one_line);
        EXPECT_EQ(escape_controls(c.in, true), c.keep_lines);
        // The output holds no control bytes and its backslashes pass through untouched, so
        // escaping it again must give the same text.
        EXPECT_EQ(escape_controls(c.one_line), c.one_line);  // escaping twice changes nothing
    }
}

// Both trims remove only the Unicode White_Space set from the ends, which includes NEL, the
// no-break spaces and the ideographic space. trim_end_ws leaves the start alone.
TEST(HelpersWhiteSpace, TrimsTheUnicodeWhiteSpaceSet) {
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
        // is_blank must agree with trim_ws: a text is blank exactly when trimming leaves nothing.
        EXPECT_EQ(is_blank(c.in), c.both.empty());
    }
    EXPECT_TRUE(is_blank(" \u3000\n\u00a0"));
    EXPECT_FALSE(is_blank(" \u200b "));
}

// A FIFO, a directory and a device beside a regular file, in a fresh directory.
class HelpersFiles : public ::testing::Test {
protected:
    // make_temp_dir gives a fresh directory for each test, and TearDown removes it with everything
    // inside, so the FIFO and files never outlive a test.
    void SetUp() override {
        dir_ = make_temp_dir("quarn-helpers");
        fifo_ = (dir_ / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        std::filesystem::create_directory(dir_ / "dir");
        // The file starts longer than anything written later, so a write that did not truncate
        // would leave old bytes behind and fail the exact reads.
        std::ofstream(dir_ / "file") << "old content, longer than the new";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs `op`; if it is still waiting on the FIFO after a while, fails and frees it by
    // opening both ends.
    template <class Op>
    auto without_waiting(Op op) {
        // std::launch::async runs op on its own thread, so the test thread can time a call that
        // might block while opening the FIFO.
        auto result = std::async(std::launch::async, op);
        if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "waited on the FIFO";
            // The read end opens first, because a non-blocking open for writing fails while no
            // reader exists. With both ends open, an open blocked on either side can return.
            const int r = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
            const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            ::close(w);
            // r stays open until op has finished, so an op opening for writing still finds a
            // reader. w is already closed, so a reader in op reaches end of file.
            auto value = result.get();
            ::close(r);
            return value;
        }
        return result.get();
    }

    std::filesystem::path dir_;
    std::string fifo_;
};

// read_file refuses a FIFO, a directory and a device, and write_file_in_place refuses a FIFO and a
// device. Each refusal carries kNotRegularFile rather than blocking or writing through.
TEST_F(HelpersFiles, OnlyRegularFilesAreReadOrWritten) {
    for (const std::string& path : {fifo_, (dir_ / "dir").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const auto read = without_waiting([&] { return read_file(path); });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), kNotRegularFile);
    }
    for (const std::string& path : {fifo_, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const auto written = without_waiting([&] { return write_file_in_place(path, "x", 0600); });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), kNotRegularFile);
    }
    // With a reader waiting on the FIFO, nothing is written to it either.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto written = write_file_in_place(fifo_, "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kNotRegularFile);
    char c;
    // The read end was opened with O_NONBLOCK, so it needed no writer. read now returns 0, end of
    // file, only if write_file_in_place put no byte into the FIFO.
    EXPECT_EQ(::read(reader, &c, 1), 0);
    ::close(reader);

    const std::string file = (dir_ / "file").string();
    // The 0600 passed below must not replace the 0640 set here, because the mode argument counts
    // only for a new file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_in_place(file, "new", 0600));
    unsigned mode = 0;
    EXPECT_EQ(read_file(file, &mode), "new");
    EXPECT_EQ(mode, 0640u);  // an existing file keeps its mode
}

// The bound is the largest size allowed: 5 reads the five-byte file, while 4 and 0 are too small.
TEST_F(HelpersFiles, ABoundedReadStopsAtItsBound) {
    const std::string file = (dir_ / "file").string();
    ASSERT_TRUE(write_file_in_place(file, "12345", 0600));
    EXPECT_EQ(read_file(file, nullptr, 5), "12345");
    EXPECT_EQ(read_file(file, nullptr, 4).error(), kFileTooLarge);
    EXPECT_EQ(read_file(file, nullptr, 0).error(), kFileTooLarge);
#if defined(__linux__)
    // A file whose size says nothing of its content: the bound holds for the bytes read.
    EXPECT_EQ(read_file("/proc/self/status", nullptr, 8).error(), kFileTooLarge);
#endif
    // Never the whole of a huge file: a sparse terabyte ends at once.
    const std::string huge = (dir_ / "huge").string();
    std::ofstream(huge).close();
    // truncate grows the empty file to 2^40 bytes without storing data. The test stays quick
    // unless read_file reads past the 1 MiB bound.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(read_file(huge, nullptr, 1 << 20).error(), kFileTooLarge);
}

}  // namespace
}  // namespace quarn
