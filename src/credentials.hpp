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
    // The token to use: unchanged for a service account or a far expiry; else refreshed
    // through POST {api_base}/v1/auth/cli/refresh and saved if the file still holds this
    // login (a logout or a newer login meanwhile is kept). The error is the message to show.
    static std::expected<std::string, std::string> fresh_session(Credentials& creds);
};

// The base a new session or a service-account key talks to: `api_override` as given, else
// QUARN_API (set and valid UTF-8, even empty), else the built-in base; trailing "/" removed.
std::string chosen_api_base(std::optional<std::string_view> api_override);

// The file's text: pretty JSON, two-space indent, members in declaration order, no final newline.
std::string credentials_to_text(const Credentials& creds);
// An object with the four strings (any order, extras ignored, no duplicates) or an array
// of the four strings in declaration order.
std::optional<Credentials> credentials_from_text(std::string_view text);

// True when a token with this expiry must be refreshed at `now`: unknown expiry, or
// `kRefreshThresholdSecs` or less remaining. Exact for every 64-bit value.
bool session_needs_refresh(std::optional<std::int64_t> exp, std::uint64_t now);

// `base` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base);

// An exclusive advisory lock (flock) on a directory, held until destroyed. Whoever reads,
// changes and replaces a file in that directory holds it across all three steps, so that
// concurrent runs do not lose each other's changes. Waits up to about ten seconds for
// another holder; on a file system without locks it holds nothing.
class DirectoryLock {
public:
    static std::expected<DirectoryLock, std::string> acquire(const std::string& dir);
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Where replace_file_through stopped, with the system's text for it.
struct ReplaceFailure {
    enum Step { Create, Owner, Mode, Write, Rename } step;
    int err = 0;  // errno of the failure; 0 for the Owner step's own text
    std::string text;
};

// Creates `temporary` (beside `path`) exclusively without following a link, keeps the owner
// and group of the file it replaces when `keep_owner`, sets `mode` on the open file, writes
// `content`, syncs and closes it and renames it over `path`. On any failure `temporary` is
// removed and `path` is untouched.
std::expected<void, ReplaceFailure> replace_file_through(const std::string& temporary, const std::string& path,
                                                         std::string_view content, unsigned mode, bool keep_owner);

// Writes `content` to a uniquely named temporary file beside `path` (created exclusively,
// no symlink followed), gives it the owner and group of the file it replaces and `mode`,
// syncs it and renames it over `path`; then removes the temporary files that ended
// processes left. The temporary file is removed on any failure, and a target whose owner
// or group cannot be kept is left untouched. The error is the system's text.
std::expected<void, std::string> replace_file_atomically(const std::string& path, std::string_view content,
                                                         unsigned mode);

enum class Leftovers { All, OfEndedProcesses };
// Removes the temporary files that replace_file_atomically(path, …) may have left behind:
// all of them, or those whose process no longer runs.
std::expected<void, std::string> remove_temporary_files(const std::string& path, Leftovers which = Leftovers::All);
// Removes the files in `dir` named `prefix`, a process id, nothing or "." and more, then
// `suffix`: all of them, or those whose process no longer runs (a process that may still
// run keeps its file).
std::expected<void, std::string> remove_process_files(const std::string& dir, std::string_view prefix,
                                                      std::string_view suffix, Leftovers which);

}  // namespace quarn
