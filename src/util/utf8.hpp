// UTF-8: decoding one scalar value, encoding one, validity, lossy repair, length and padding to a width.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// One step of UTF-8 decoding at the start of `text`, which is not empty: the scalar
// value and the bytes it took; for ill-formed input no value and the length of the
// maximal subpart (the longest prefix of a well-formed sequence, at least one byte),
// which a lossy reading turns into one U+FFFD.
struct Utf8Char {
    std::optional<char32_t> cp;
    std::size_t len;
};
Utf8Char decode_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `cp`.
void put_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text);
// Length in bytes of the longest well-formed UTF-8 prefix of `text`.
std::size_t utf8_valid_prefix(std::string_view text);
// Each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
// Appends `text`, then spaces up to `width` scalar values when it has fewer.
void append_padded(std::string& out, std::string_view text, std::size_t width);

}  // namespace quarn
