// The stored login (or the service-account key from the environment), its file under
// ~/.config/quarn, and keeping the session token fresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The API base used with a service-account key when neither --api nor QUARN_API is given.
inline constexpr std::string_view kDefaultApiBase = "https://api.quarn.dev";

// The message for a command that needs credentials and finds none.
inline constexpr const char* kNotLoggedInMessage = "not logged in — run `quarn auth login` or set QUARN_API_TOKEN";

// A session token this close to its expiry (or past it) is refreshed before use.
inline constexpr std::int64_t kRefreshThresholdSecs = 120;

struct Credentials {
    std::string api_base;
    std::string account;
    std::string session_token;
    std::string refresh_token;

    bool operator==(const Credentials&) const = default;

    // A service-account key: a session token without a refresh token.
    bool is_service_account() const { return refresh_token.empty() && !session_token.empty(); }

    // ~/.config/quarn/credentials.json; the error is "could not determine home directory (…)".
    static std::expected<std::string, std::string> path();
    // Absent on any failure (no home, no file, unreadable, malformed); never says why.
    static std::optional<Credentials> load();
    // Atomic replacement of the file, mode 0600, under the directory's lock; the error is
    // the system's text.
    static std::expected<void, std::string> save(const Credentials& creds);
    // Like save, but only while the file still holds `current`: false, and nothing written,
    // when another process changed or removed it meanwhile.
    static std::expected<bool, std::string> save_if_unchanged(const Credentials& current, const Credentials& updated);
    // Removes the file and any temporary file a failed save left, under the directory's
    // lock; a missing file is success.
    static std::expected<void, std::string> clear();
    // QUARN_API_TOKEN (non-blank) as a service account with the base of chosen_api_base;
    // otherwise the saved login, whose own base wins.
    static std::optional<Credentials> resolve(std::optional<std::string_view> api_override);
};

// The base a new session or a service-account key talks to: `api_override` as given, else
// QUARN_API (set and valid UTF-8, even empty), else the built-in base; trailing "/" removed.
std::string chosen_api_base(std::optional<std::string_view> api_override);

// The file's text: pretty JSON, two-space indent, members in declaration order, no final newline.
std::string credentials_to_text(const Credentials& creds);
// An object with the four strings (any order, extras ignored, no duplicates) or an array
// of the four strings in declaration order.
std::optional<Credentials> credentials_from_text(std::string_view text);

// The `exp` claim of a JWT (second segment, strict base64url without padding).
std::optional<std::int64_t> jwt_exp(std::string_view token);

// True when a token with this expiry must be refreshed at `now`: unknown expiry, or
// `kRefreshThresholdSecs` or less remaining. Exact for every 64-bit value.
bool session_needs_refresh(std::optional<std::int64_t> exp, std::uint64_t now);

// `base` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace quarn
