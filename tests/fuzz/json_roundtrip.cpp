// The JSON reader and writer. The input is JSON text in which bytes that are not UTF-8 may
// stand inside strings (as values built from files or server text can hold them); the
// writer's output must always be valid UTF-8, valid JSON with strictly ascending keys, and
// read back to the very same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "json.hpp"
#include "util/utf8.hpp"

namespace {

using nlohmann::json;

// Each byte that is not UTF-8 travels through the reader as a code point of plane 16.
constexpr char32_t kStandIn = 0x10FF00;

void put_utf8(std::string& out, char32_t cp) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_run(std::string_view s) {
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        if (quarn::is_valid_utf8(s.substr(0, n))) return n;
    }
    return 0;
}

std::string stand_in(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = utf8_run(s);
        if (n == 0) {
            put_utf8(out, kStandIn + static_cast<unsigned char>(s.front()));
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

std::string restore(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (i + 4 <= s.size() && static_cast<unsigned char>(s[i]) == 0xF4 && static_cast<unsigned char>(s[i + 1]) == 0x8F &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFC) == 0xBC) {
            const unsigned b = ((static_cast<unsigned char>(s[i + 2]) & 0x03) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
            out.push_back(static_cast<char>(b));
            i += 4;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

json restore_all(const json& v) {
    if (v.is_string()) return restore(v.get_ref<const std::string&>());
    if (v.is_array()) {
        json out = json::array();
        for (const auto& e : v) out.push_back(restore_all(e));
        return out;
    }
    if (v.is_object()) {
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[restore(it.key())] = restore_all(it.value());
        return out;
    }
    return v;
}

// Whether every object in `text` has its keys in strictly ascending byte order.
bool keys_ascending(const std::string& text) {
    std::vector<std::optional<std::string>> last;
    bool ok = true;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) last.emplace_back();
        if (event == json::parse_event_t::object_end && !last.empty()) last.pop_back();
        if (event == json::parse_event_t::key && !last.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (last.back() && !(*last.back() < key)) ok = false;
            last.back() = key;
        }
        return true;
    };
    (void)json::parse(text, cb, false);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    json value;
    if (is_valid_utf8(input)) {
        value = parse_json(input);
    } else {
        // Plane-16 text of its own would be taken for a stand-in.
        if (input.find("\xF4\x8F\xBC") != std::string_view::npos || input.find("\xF4\x8F\xBD") != std::string_view::npos ||
            input.find("\xF4\x8F\xBE") != std::string_view::npos || input.find("\xF4\x8F\xBF") != std::string_view::npos)
            return 0;
        value = parse_json(stand_in(input));
        if (!value.is_discarded()) value = restore_all(value);
    }
    if (value.is_discarded()) return 0;

    const std::string out = dump_json(value);
    fuzz::check(is_valid_utf8(out), "the writer's output is UTF-8", out);
    const json back = parse_json(out);
    fuzz::check(!back.is_discarded(), "the writer's output is JSON", out);
    fuzz::check(keys_ascending(out), "the writer's keys are unique and ascending", out);
    fuzz::check(dump_json(back) == out, "the writer's output reads back to itself", out);
    return 0;
}
