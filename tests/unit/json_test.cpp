// The JSON text of envelopes and events: sorting, escaping, numbers, UTF-8 repair.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json.hpp"

namespace quarn {
namespace {

using nlohmann::json;

TEST(DumpJson, Cases) {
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
    v["k\xc3"] = 1;
    EXPECT_EQ(dump_json(v), "{\"k\xef\xbf\xbd\":1}");
}

}  // namespace
}  // namespace quarn
