// Full Unicode upper-casing of UTF-8 text, from the table scripts/gen-upper-case generates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {
namespace unicode {

// One scalar value and its full upper-case mapping: up to three scalar values, 0 past the end.
struct UpperCase {
    char32_t from;
    char32_t to[3];
};
// Sorted by `from`.
extern const UpperCase kUpperCase[];
extern const std::size_t kUpperCaseCount;
extern const char kUnicodeVersion[];

}  // namespace unicode

// Each character upper-cased with its full mapping, language-independent ("ß" gives "SS");
// bytes that are not UTF-8 are left as they are.
std::string upper_case(std::string_view text);

}  // namespace quarn
