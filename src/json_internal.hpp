// What the JSON tree (json.cpp) and the streaming scanner (json_stream.cpp) share; not for use outside those two files.
#pragma once

#include <cstddef>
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
// The code unit of the escape "\\uXXXX" at `at` of `s`, or -1 when no such escape is there.
long escaped_unit_at(std::string_view s, std::size_t at);
// Whether "\\uXXXX" at `at` of `s` escapes a surrogate without its pair: a low one, or a high
// one that no low one's escape follows. False when there is no such escape at `at`.
bool lone_surrogate_at(std::string_view s, std::size_t at);
// Whether the number text `number` is beyond what a double holds (it would read as infinite).
bool beyond_double_range(std::string_view number);

}  // namespace quarn::json_internal
