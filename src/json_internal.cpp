#include "json_internal.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace quarn::json_internal {

void put_escaped(std::string& out, std::string_view valid) {
    out.push_back('"');
    put_escaped_inner(out, valid);
    out.push_back('"');
}

void put_escaped_inner(std::string& out, std::string_view valid) {
    // `run` is where the bytes not yet copied begin, so each stretch of plain bytes is appended in
    // one call. Bytes from 0x80 up pass through as they are, since `c` is unsigned; "a\nb" gives
    // a, then \n, then b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(valid, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
    }
    out.append(valid, run, valid.size() - run);
}

// Shortest round-trip form, with the exponent written without "+" or leading zeros
// and a fraction kept on whole numbers so a float reads back as a float.
void put_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // in fixed or exponent form.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    // An exponent form such as 1e-07 becomes 1e-7, and 1e+300 becomes 1e300.
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        auto nz = exp.find_first_not_of('0');
        exp = nz == std::string::npos ? "0" : exp.substr(nz);
        s = mant + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    out += s;
}

// The end of the run of ASCII digits from `i`: timestamps are most of a row's numbers.
std::size_t digits_end(std::string_view t, std::size_t i) {
    // Every byte 0x30 to 0x39: its high nibble 3, and adding 6 keeps it so.
    constexpr std::uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0ull, kThrees = kOnes * 0x30;
    while (i + 8 <= t.size()) {
        const std::uint64_t w = word_at(t, i);
        if ((w & kNibbles) != kThrees || ((w + kOnes * 6) & kNibbles) != kThrees) break;
        i += 8;
    }
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i;
}

NumberEnd number_end(std::string_view t, std::size_t i) {
    auto digit_at = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    if (i < t.size() && t[i] == '-') ++i;
    // There is no digit after the optional minus, so ok is false and end is where it stopped.
    if (!digit_at(i)) return {i, false, true};
    // A leading zero is the whole integer part: "012" ends after the "0" with ok true.
    if (t[i] == '0') {
        ++i;
    } else {
        i = digits_end(t, i);
    }
    bool integer = true;
    if (i < t.size() && t[i] == '.') {
        integer = false;
        ++i;
        if (!digit_at(i)) return {i, false, integer};
        i = digits_end(t, i);
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        integer = false;
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit_at(i)) return {i, false, integer};
        i = digits_end(t, i);
    }
    return {i, true, integer};
}

bool beyond_double_range(std::string_view number) {
    // strtod needs a NUL-terminated copy. A number too small for a double reads as zero, not
    // infinite, so it is not counted.
    const std::string copy(number);
    return std::isinf(std::strtod(copy.c_str(), nullptr));
}

long escaped_unit_at(std::string_view s, std::size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_digit_value(s[at + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool lone_surrogate_at(std::string_view s, std::size_t at) {
    const long u = escaped_unit_at(s, at);
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u < 0xD800 || u > 0xDBFF) return false;
    const long low = escaped_unit_at(s, at + 6);
    return !(low >= 0xDC00 && low <= 0xDFFF);
}

}  // namespace quarn::json_internal
