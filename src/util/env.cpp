/*
 * Reads environment variables under EnvRule checks, finds the home directory from several of them
 * in turn, and reads the wall clock in whole seconds.
 */
#include "util/env.hpp"

#include <chrono>
#include <cstdlib>

#include "util/utf8.hpp"

namespace quarn {

std::optional<std::string> env_var(const char* name, EnvRule rule) {
    const char* v = std::getenv(name);
    // A variable that fails either requested rule is treated exactly as one that is unset.
    if (v == nullptr || (rule.nonempty && *v == '\0') || (rule.utf8 && !is_valid_utf8(v))) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    if (auto h = env_var("HOME", {.nonempty = true})) return h;
    if (auto h = env_var("USERPROFILE", {.nonempty = true})) return h;
    const char* drive = std::getenv("HOMEDRIVE");
    const char* path = std::getenv("HOMEPATH");
    // This pair is joined as given, without the non-empty rule.
    if (drive != nullptr && path != nullptr) return std::string(drive) + path;
    return std::nullopt;
}

std::uint64_t now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0 so it does not
    // wrap in the unsigned result.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace quarn
