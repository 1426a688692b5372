#include "net/curl_shim.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::net {
namespace {

TEST(CurlShim, Loading) {
    struct Case {
        std::vector<const char*> names;
        const char* error_has;  // nullptr: loads
    };
    const Case cases[] = {
        {{"libcurl.so.4"}, nullptr},
        {{"/nonexistent/libcurl.so.4", "libcurl.so.4"}, nullptr},
        // The first name's reason is the one shown.
        {{"/nonexistent/libcurl.so.4", "/nonexistent/b.so"}, "/nonexistent/libcurl.so.4"},
        {{"libzstd.so.1"}, "curl_"},  // a library, but not libcurl
        {{}, "no library name"},
    };
    for (const auto& c : cases) {
        const auto loaded = load_curl(c.names);
        if (c.error_has == nullptr) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_NE(loaded->easy_setopt, nullptr);
        } else {
            ASSERT_FALSE(loaded) << c.error_has;
            EXPECT_TRUE(loaded.error().starts_with("cannot load libcurl: ")) << loaded.error();
            EXPECT_NE(loaded.error().find(c.error_has), std::string::npos) << loaded.error();
        }
    }
}

TEST(CurlShim, OldestRelease) {
    EXPECT_EQ(curl_too_old(0x075400, "7.84.0"), "cannot load libcurl: version 7.84.0 is older than 7.85.0");
    EXPECT_EQ(curl_too_old(0x071000, nullptr), "cannot load libcurl: version (unknown) is older than 7.85.0");
    EXPECT_EQ(curl_too_old(0x075500, "7.85.0"), std::nullopt);
    EXPECT_EQ(curl_too_old(0x080b00, "8.11.0"), std::nullopt);
}

}  // namespace
}  // namespace quarn::net
