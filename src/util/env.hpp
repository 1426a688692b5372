// What the process finds around it: environment variables, the home directory, the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarn {

// What an environment variable must be to count as given; one that is not counts as unset.
struct EnvRule {
    bool nonempty = false;
    bool utf8 = false;
};
// The value of an environment variable that is set and follows `rule`.
std::optional<std::string> env_var(const char* name, EnvRule rule = {});

// HOME, else USERPROFILE (each when non-empty), else HOMEDRIVE+HOMEPATH when both are set.
std::optional<std::string> home_dir();

// The message for a missing home directory.
inline constexpr const char* kNoHomeMessage =
    "could not determine home directory (set HOME on Unix or USERPROFILE on Windows)";

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_secs();

}  // namespace quarn
