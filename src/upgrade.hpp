// Self-upgrade: the published version, the verified download of a release executable, and
// its installation over the running one (and over the credential-helper copy beside it).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "platform.hpp"

namespace quarn::upgrade {

// The CLI install site: the default CLI base, and the address the hints name.
inline constexpr const char* kInstallSite = "https://get.quarn.dev";
inline constexpr const char* kDefaultPkgBase = "https://code.quarn.dev/api/packages/quarn/generic/quarn";
inline constexpr const char* kCliBaseVar = "QUARN_CLI_BASE";
inline constexpr const char* kPkgBaseVar = "QUARN_PKG_BASE";
// No release executable is anywhere near this; a larger answer is refused while it arrives.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{512} << 20;

// The variable when set and valid UTF-8 (empty included), else the default; trailing "/" removed.
std::string cli_base();
std::string pkg_base();

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Semver&) const = default;
};

// "1.2.3", "v1.2.3", "1.2.3-rc.1+b5" (suffix ignored), white space around; nothing else.
std::optional<Semver> parse_semver(std::string_view text);

// Safe to put into a download address: A-Z a-z 0-9 . _ + - only, not empty, not ".", no "..".
bool valid_version_text(std::string_view text);

// The trimmed version document under `base`, unchanged; the error is the message to show.
std::expected<std::string, std::string> latest_version(const std::string& base);

// The body of a 2xx answer to GET `address` and its SHA-256 (64 lower-case hex digits),
// hashed as it arrives; redirects keep to the rule that admitted `base`.
struct Download {
    std::string bytes;
    std::string sha256;
};
std::expected<Download, std::string> download(const net::HttpClient& client, const std::string& address,
                                              const std::string& base);

// The asset's bytes once they match the published checksum.
std::expected<std::string, std::string> download_verified(const std::string& base, const std::string& version,
                                                          const std::string& asset);

// Writes `bytes` beside `target` as ".quarn-upgrade-{pid}" (mode 0755, synced) and renames
// it over `target`. On failure the temporary file is gone and `target` unchanged.
std::expected<void, std::string> replace_executable(const std::string& target, std::string_view bytes);

inline constexpr const char* kReplacedMessage = "the running executable was moved or replaced; run the upgrade again";

// The running executable as located when the command starts: its path and the file it named.
struct RunningExecutable {
    std::string path;
    platform::FileId file;
};
// The error is "cannot locate the running binary: {}", or kReplacedMessage when the path
// the system reports no longer names the running file (another upgrade replaced it).
std::expected<RunningExecutable, std::string> locate_running_executable();
// True while `exe.path` names the file located.
bool still_named(const RunningExecutable& exe);

struct InstallFailure {
    bool replaced = false;  // the path names another file now: the text is kReplacedMessage
    std::string text;
};
// Holding the lock of the executable's directory (so that two upgrades take turns): checks
// that `exe.path` still names the located file, removes the temporary files that ended
// upgrades left there, then replace_executable. Nothing is written when the check fails.
std::expected<void, InstallFailure> install_executable(const RunningExecutable& exe, std::string_view bytes);

// While it lives, SIGINT, SIGTERM and SIGHUP first remove this process's temporary file in
// `dir`, then end the process as they would have; signals that were ignored stay ignored.
// One at a time.
class InterruptCleanup {
public:
    explicit InterruptCleanup(const std::string& dir);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

// Replaces a "docker-credential-quarn" beside `executable` that is not a symbolic link with
// `bytes`; the path of the copy when it was refreshed.
std::optional<std::string> refresh_cred_helper(const std::string& executable, std::string_view bytes);

// `text` as a quoted literal: \" \\ \t \n \r, other control characters \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace quarn::upgrade
