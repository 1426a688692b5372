// Decimal integers read exactly: ASCII digits, an optional sign, the full 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn {

// Whether a "+" may lead a signed number; a "-" always may.
enum class PlusSign { Refused, Allowed };

// An optional sign, then one or more ASCII digits and nothing else, within the signed
// 64-bit range; absent for anything else.
std::optional<std::int64_t> parse_i64(std::string_view text, PlusSign plus = PlusSign::Refused);
// One or more ASCII digits and nothing else, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace quarn
