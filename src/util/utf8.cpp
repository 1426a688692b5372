/*
 * UTF-8 handling centred on decode_utf8, which reads one scalar value or reports the length of one
 * ill-formed stretch. Validation, lossy repair, counting and padding each loop over the text with
 * it, advancing by the reported length so that each byte is visited once. put_utf8 encodes a
 * single value, and utf8_valid_prefix skips pure-ASCII runs 32 bytes at a time before it falls
 * back to decoding.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn {

// The text must not be empty, since its first byte is read unchecked. The lead byte fixes the
// sequence length and the allowed range of the second byte, which is where overlong forms,
// surrogates and values above U+10FFFF are excluded.
Utf8Char decode_utf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 to FF never start a sequence and count as one
        // ill-formed byte.
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i < need; ++i) {
        // A sequence that is cut short or broken at byte i reports its first i bytes as the
        // maximal subpart: E0 80 fails at the second byte with length 1, and F0 90 80 41 fails at
        // 'A' with length 3.
        if (i >= s.size()) return {std::nullopt, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {std::nullopt, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need};
}

// The caller must pass a scalar value no greater than U+10FFFF, because nothing is checked; U+00E9
// takes the two-byte branch and gives C3 A9.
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

std::size_t utf8_valid_prefix(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // A byte is ASCII when its top bit is clear, so ORing the four words and masking every top
        // bit finds any non-ASCII byte among the 32; memcpy avoids unaligned loads.
        if (at + 32 <= text.size()) {
            std::uint64_t words[4];
            std::memcpy(words, text.data() + at, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {  // 32 ASCII bytes
                at += 32;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto d = decode_utf8(text.substr(at));
        // Stops at the first ill-formed sequence, so the result is the offset where it starts.
        if (!d.cp) break;
        at += d.len;
    }
    return at;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (!d.cp) {
            // These three bytes are the UTF-8 form of U+FFFD, one per maximal subpart, so E0 80
            // becomes two replacement characters.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        // An ill-formed stretch adds its byte count, so each invalid byte counts as one.
        n += d.cp ? 1 : d.len;
        text.remove_prefix(d.len);
    }
    return n;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    // Width counts scalar values, not display columns; text already at or past the width gets no
    // padding.
    if (const std::size_t chars = utf8_length(text); chars < width) out.append(width - chars, ' ');
}

}  // namespace quarn
