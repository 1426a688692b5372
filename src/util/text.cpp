/*
 * Text helpers over UTF-8 in std::string_view: ASCII-only case folding and comparison, Unicode
 * upper-casing through the kUpperCase table, hex output, escaping of control and
 * direction-changing characters for display, and trimming of Unicode white space. Every scan that
 * leaves ASCII walks the text with decode_utf8, so ill-formed bytes are handled one maximal
 * subpart at a time and are copied, escaped or kept, never dropped.
 */
#include "util/text.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace quarn {
namespace {

// True for the code points with the Unicode White_Space property; the default branch covers tab
// through carriage return and the run of general spaces.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x2000 && cp <= 0x200A);
    }
}

}  // namespace

// Only A to Z change, so the bytes of multibyte UTF-8 sequences, all 0x80 or above, pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = ascii_lower(c);
    return s;
}

// Texts of different byte lengths are unequal at once; otherwise each byte is compared after ASCII
// folding, so "Ab" and "aB" match.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Only the first prefix.size() bytes are compared; a text shorter than the prefix never matches.
bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string upper_case(std::string_view text) {
    using unicode::kUpperCase;
    const unicode::UpperCase* end = kUpperCase + unicode::kUpperCaseCount;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        // ASCII bytes take a fast path without decoding or a table lookup.
        if (c < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
            text.remove_prefix(1);
            continue;
        }
        const auto d = decode_utf8(text);
        if (!d.cp) {
            // Ill-formed bytes are copied as they are, one maximal subpart at a time.
            out.append(text.substr(0, d.len));
        } else {
            // The binary search requires kUpperCase to be sorted by `from`; lower_bound finds the
            // first entry not below the code point, and the equality test below rejects a near
            // miss.
            const auto it = std::lower_bound(kUpperCase, end, *d.cp,
                                             [](const unicode::UpperCase& e, char32_t cp) { return e.from < cp; });
            if (it != end && it->from == *d.cp) {
                // One code point may map to several, and the `to` array is padded with zeros,
                // which are skipped.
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

// Two lower-case hex digits per byte, high nibble first: the bytes 0x01 0xFF give "01ff".
std::string hex_lower(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string escape_controls(std::string_view text, bool keep_line_ends) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex2 = [](unsigned v) { return std::string{kHex[(v >> 4) & 0xF], kHex[v & 0xF]}; };
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        const char32_t cp = d.cp.value_or(0);
        if (!d.cp) {
            for (std::size_t i = 0; i < d.len; ++i) out += "\\x" + hex2(static_cast<unsigned char>(text[i]));
        } else if (cp == '\n') {
            out += keep_line_ends ? "\n" : "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
            out += "\\x" + hex2(static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u00" + hex2(static_cast<unsigned>(cp));
        } else if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029) {
            // Bidi embeddings, overrides and isolates would reorder what follows them on the
            // line, and the line and paragraph separators split it.
            out += "\\u" + hex2(static_cast<unsigned>(cp) >> 8) + hex2(static_cast<unsigned>(cp));
        } else {
            // Everything else, printable non-ASCII included, is copied as its original bytes.
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
    return out;
}

// keep marks the end of the last character that is not white space, and an ill-formed sequence
// counts as not white space. For "a" followed by U+3000, keep stays at 1 and the result is "a".
std::string_view trim_end_ws(std::string_view text) {
    // Forward scan: UTF-8 cannot be decoded reliably from the end of ill-formed text.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode_utf8(text.substr(pos));
        pos += d.len;
        if (!d.cp || !is_white_space(*d.cp)) keep = pos;
    }
    return text.substr(0, keep);
}

// Leading white space is removed up to the first non-white or ill-formed sequence, and trim_end_ws
// then handles the tail.
std::string_view trim_ws(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (!d.cp || !is_white_space(*d.cp)) break;
        text.remove_prefix(d.len);
    }
    return trim_end_ws(text);
}

// True for empty text and for text of white space only.
bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

}  // namespace quarn
