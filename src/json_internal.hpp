// What the JSON tree (json.cpp) and the streaming scanner (json_stream.cpp) both build on, so
// that neither half includes the other for it: the string escaper, the double writer and the
// number grammar. Not for use outside the JSON files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarn::json_internal {

// `valid`, which is UTF-8, as a quoted JSON string: the short escapes, \u00XX for the other
// control bytes, every other byte as it is.
void put_escaped(std::string& out, std::string_view valid);
// put_escaped without the quotes.
void put_escaped_inner(std::string& out, std::string_view valid);
// A double as dump_json writes it (null when it is not finite).
void put_double(std::string& out, double d);

// The number of RFC 8259's grammar that starts at `at` of `text`: where it ends, or, when
// there is none, where it stops being one; and whether it is an integer literal (no fraction,
// no exponent).
struct NumberEnd {
    std::size_t end;
    bool ok;
    bool integer;
};
NumberEnd number_end(std::string_view text, std::size_t at);
// The end of the run of ASCII digits from `at` of `text`.
std::size_t digits_end(std::string_view text, std::size_t at);
// The code unit of the escape "\\uXXXX" at `at` of `s`, or -1 when no such escape is there.
long escaped_unit_at(std::string_view s, std::size_t at);
// Whether "\\uXXXX" at `at` of `s` escapes a surrogate without its pair: a low one, or a high
// one that no low one's escape follows. False when there is no such escape at `at`.
bool lone_surrogate_at(std::string_view s, std::size_t at);
// Whether the number text `number` is beyond what a double holds (it would read as infinite).
bool beyond_double_range(std::string_view number);

// Eight bytes at a time: a byte's bit in each byte of a word, and the high bits of its bytes.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// The eight bytes of `t` from `at`, which has that many.
inline std::uint64_t word_at(std::string_view t, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + at, sizeof w);
    return w;
}

}  // namespace quarn::json_internal
