/*
 * Tests three lookups on the process environment: home_dir picks a home directory from several
 * variables, now_secs reads the calendar clock, and env_var returns a variable only when an
 * EnvRule accepts its value. The tests change variables with POSIX setenv and unsetenv, which
 * alters state the whole process shares, so the fixture puts the home variables back afterwards.
 */
#include "util/env.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Saves each of kVars and clears it before a test, then restores the saved value or clears it
// again afterwards. No case sees the caller's home, and none leaks into later tests.
class HomeDir : public ::testing::Test {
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

TEST_F(HomeDir, FirstUsableSourceWins) {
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
        // Clearing all four first keeps one case's variables out of the next. Without it, a HOME
        // set by the second case would still win in the third.
        for (const char* v : kVars) ::unsetenv(v);
        std::string desc;
        for (const auto& [k, v] : c.env) {
            ::setenv(k.c_str(), v.c_str(), 1);
            desc += k + "=" + v + " ";
        }
        EXPECT_EQ(home_dir(), c.want) << desc;
    }
}

TEST(NowSecs, ReadsTheWallClockInSeconds) {
    // Seconds of the calendar clock: not milliseconds, nor a clock that starts at boot.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    // Bracketing the call between two std::time readings requires now_secs to fall inside that
    // window of whole seconds. A value in milliseconds would exceed after.
    const auto now = now_secs();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(EnvVar, RulesDecideWhatCountsAsSet) {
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
        // An absent value is unset rather than set empty, because the first two cases tell these
        // apart: unset gives std::nullopt, while empty gives an empty string.
        if (c.value) ::setenv(kName, c.value->c_str(), 1);
        else ::unsetenv(kName);
        EXPECT_EQ(env_var(kName, c.rule), c.want)
            << c.value.value_or("(unset)") << " nonempty=" << c.rule.nonempty << " utf8=" << c.rule.utf8;
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace quarn
