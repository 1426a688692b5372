#include "util/url.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Urlencode, EncodesAllButUnreserved) {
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

TEST(Urldecode, QueryValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%", "%zz%"},
        {"%4g", "%4g"},
        {"%41%4a%4A", "AJJ"},
        {"%C3%A9", "é"},
        {"%FF", "\xef\xbf\xbd"},
        {"%C3", "\xef\xbf\xbd"},
        {"%2B+", "+ "},
        {"%%41", "%A"},
        {"%25", "%"},
        {"%é", "%é"},
        {"x%00y", std::string("x\0y", 3)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(urldecode(in), want) << in;
}

}  // namespace
}  // namespace quarn
