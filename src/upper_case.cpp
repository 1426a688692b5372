/*
 * Upper-cases UTF-8 text one character at a time. ASCII bytes are shifted directly; other
 * sequences are decoded with decode_utf8 and looked up by binary search in the sorted kUpperCase
 * table, and put_utf8 re-encodes their targets. A sequence without a scalar value or a table entry
 * is copied byte for byte.
 */
#include "upper_case.hpp"

#include <algorithm>

#include "helpers.hpp"

namespace quarn {
namespace {

// Appends cp as one to four UTF-8 bytes chosen by its range; e.g. U+00DF is below 0x800, so it
// gives 0xC0|3 = 0xC3, then 0x80|0x1F = 0x9F.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string upper_case(std::string_view text) {
    using unicode::kUpperCase;
    const unicode::UpperCase* end = kUpperCase + unicode::kUpperCaseCount;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            // ASCII is upper-cased without the table: 'a' (0x61) minus 32 is 'A' (0x41), and every
            // other ASCII byte is kept.
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
            text.remove_prefix(1);
            continue;
        }
        const auto d = decode_utf8(text);
        if (!d.cp) {
            out.append(text.substr(0, d.len));
        } else {
            // lower_bound finds the first entry whose from is not below the scalar, which is right
            // only because the table is sorted by from; an equal from means a mapping.
            const auto it = std::lower_bound(kUpperCase, end, *d.cp,
                                             [](const unicode::UpperCase& e, char32_t cp) { return e.from < cp; });
            if (it != end && it->from == *d.cp) {
                // A zero in `to` means no scalar value at that place and is skipped, so "ß" yields
                // two 'S' and most entries yield one.
                for (char32_t to : it->to)
                    if (to != 0) put_utf8(out, to);
            } else {
                out.append(text.substr(0, d.len));
            }
        }
        text.remove_prefix(d.len);
    }
    return out;
}

}  // namespace quarn
