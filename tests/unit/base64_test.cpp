#include "util/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Base64url, StrictDecoding) {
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

}  // namespace
}  // namespace quarn
