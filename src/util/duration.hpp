// Durations in whole seconds, as app.toml's health checks and the waits' --timeout write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn {

// Seconds for "90", "+5s", "-30s", "5m", "2h" (Unicode white space around is trimmed);
// absent for anything else or a value beyond the signed 64-bit range.
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

}  // namespace quarn
