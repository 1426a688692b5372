/*
 * Fetches the published version, downloads a release asset together with its published checksum,
 * and installs the verified bytes over the running executable by writing a temporary file beside
 * it and renaming that file into place. Every request is built by get, whose redirect rule is tied
 * to the base address. install_executable takes the directory lock, checks again that the path
 * still names the located file, clears leftovers of ended upgrades and then calls
 * replace_executable. The temporary name depends only on the directory and the process id, so
 * replace_executable, the leftover sweep and InterruptCleanup's signal handler all refer to the
 * same file.
 */
#include "upgrade.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "credentials.hpp"
#include "digest.hpp"
#include "helpers.hpp"

namespace quarn::upgrade {
namespace {

// The most characters, counted as decoded UTF-8 characters rather than bytes, of a rejected
// version answer that the error message quotes.
constexpr std::size_t kShownChars = 40;
// The version document is a few bytes of text.
constexpr std::size_t kMaxVersionBytes = 64 * 1024;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kTemporaryPrefix = ".quarn-upgrade-";

// This process's temporary file in `dir`.
std::string temporary_path(const std::string& dir) {
    // The prefix followed by the process id, e.g. dir "/opt/bin" and pid 4242 give
    // "/opt/bin/.quarn-upgrade-4242"; InterruptCleanup builds the same name, so its handler
    // removes exactly this file.
    return (std::filesystem::path(dir) / (std::string(kTemporaryPrefix) + std::to_string(::getpid()))).string();
}

// The variable is used only when it is valid UTF-8, so a set but empty value gives an empty base.
// Trailing slashes are removed so that base + "/version" has a single slash.
std::string base_from(const char* var, const char* fallback) {
    const auto v = env_var(var, {.utf8 = true});
    return std::string(trim_trailing_slashes(v ? *v : std::string(fallback)));
}

// The redirect predicate captures `base` by value, so it still holds the base after the caller's
// string is gone.
net::Request get(const std::string& address, const std::string& base, std::chrono::seconds timeout,
                 std::size_t max_body) {
    net::Request req;
    req.method = net::Method::Get;
    req.url = address;
    req.timeout = timeout;
    req.max_body = max_body;
    req.redirect_allowed = [base](std::string_view to) { return net::redirect_keeps_base_rule(base, to); };
    return req;
}

// The first white-space-separated word of valid UTF-8 text.
std::string_view first_word(std::string_view text) {
    // A character counts as white space when trimming it on its own leaves nothing; e.g. "ABC
    // file.bin\n" gives "ABC".
    text = trim_ws(text);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t len = decode_utf8(text.substr(at)).len;
        if (trim_ws(text.substr(at, len)).empty()) break;  // one white-space character
        at += len;
    }
    return text.substr(0, at);
}

// Only the bytes 'A' to 'Z' are changed, and all other bytes are kept, so a published digest in
// upper-case hex can equal the lower-case one that is computed.
std::string ascii_lower(std::string_view text) {
    std::string s(text);
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string cli_base() { return base_from(kCliBaseVar, kInstallSite); }
std::string pkg_base() { return base_from(kPkgBaseVar, kDefaultPkgBase); }

std::optional<Semver> parse_semver(std::string_view text) {
    // e.g. " v1.2.3-rc.1+b5 " loses its white space and "v", is cut at the first '-' or '+' to
    // "1.2.3", and gives {1, 2, 3}.
    text = trim_ws(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-+"));
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t n = 0;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // n == 3 means a fourth part; an empty part rejects "1..2", "1.2." and an empty string.
        if (n == 3 || part.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Rejects a part before value * 10 + digit would pass UINT64_MAX, so a too-long number
            // fails instead of wrapping.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        parts[n++] = value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // Two parts, as in "1.2", are rejected here.
    if (n != 3) return std::nullopt;
    return Semver{parts[0], parts[1], parts[2]};
}

bool valid_version_text(std::string_view text) {
    // "." and ".." would be path segments of the address: the request would fetch another one.
    if (text.empty() || text == "." || text.find("..") != std::string_view::npos) return false;
    for (const char c : text) {
        // With only these characters, the text cannot add a "/", "?", "%" or "#" to the address it
        // is put into.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        // When a sequence does not decode, ch.cp is empty and a fixed replacement sequence is
        // written; decoding still moves on by ch.len.
        const auto ch = decode_utf8(text);
        const std::string_view bytes = text.substr(0, ch.len);
        text.remove_prefix(ch.len);
        if (!ch.cp) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        const char32_t cp = *ch.cp;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += bytes;
        }
    }
    return out + "\"";
}

// Uses a 15-second timeout and caps the body at kMaxVersionBytes. The answer must pass both
// parse_semver and valid_version_text, because download_verified puts it unchanged into an
// address.
std::expected<std::string, std::string> latest_version(const std::string& base) {
    const std::string address = base + "/version";
    const net::HttpClient client;
    const auto resp = client.send(get(address, base, std::chrono::seconds(15), kMaxVersionBytes));
    if (!resp) return std::unexpected("could not reach " + address + ": " + resp.error());
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected(address + " returned HTTP " + net::status_line(resp->status));
    if (!is_valid_utf8(resp->body)) return std::unexpected("bad response from " + address + ": " + kNotUtf8);
    const std::string_view version = trim_ws(resp->body);
    if (!parse_semver(version) || !valid_version_text(version)) {
        std::size_t cut = 0;
        // Advances by whole decoded characters, up to kShownChars, so the quoted excerpt never
        // ends inside a multi-byte sequence of the body, which was already checked to be UTF-8.
        for (std::size_t chars = 0; chars < kShownChars && cut < version.size(); ++chars)
            cut += decode_utf8(version.substr(cut)).len;
        return std::unexpected(address + " did not return a semver (got " + quoted_literal(version.substr(0, cut)) +
                               ")");
    }
    return std::string(version);
}

std::expected<Download, std::string> download(const net::HttpClient& client, const std::string& address,
                                              const std::string& base) {
    Download d;
    Sha256 hash;
    net::Request req = get(address, base, std::chrono::seconds(300), kMaxDownloadBytes);
    // Each piece of the body is appended and hashed in the same call, so the digest covers exactly
    // the bytes that are kept.
    req.body_sink = [&](std::string_view bytes) {
        d.bytes.append(bytes);
        hash.update(bytes);
    };
    const auto resp = client.send(req);
    if (!resp) return std::unexpected("download failed (" + address + "): " + resp.error());
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected("download failed (" + address + "): HTTP " + net::status_line(resp->status));
    // The status is checked first, so a non-2xx answer returns no digest. The leading part, as
    // long as "sha256:", is then dropped to leave only the hex digits.
    d.sha256 = hash.digest().substr(std::string_view("sha256:").size());
    return d;
}

// The small checksum file is fetched first, and the asset only when that file's first word is 64
// characters, so a malformed checksum file costs no large download. Both downloads share one
// client and one base rule.
std::expected<std::string, std::string> download_verified(const std::string& base, const std::string& version,
                                                          const std::string& asset) {
    const std::string address = base + "/" + version + "/" + asset;
    const net::HttpClient client;
    const auto sum = download(client, address + ".sha256", base);
    if (!sum) return std::unexpected(sum.error());
    if (!is_valid_utf8(sum->bytes)) return std::unexpected(std::string("bad checksum response: ") + kNotUtf8);
    const std::string want = ascii_lower(first_word(sum->bytes));
    if (want.size() != 64) return std::unexpected("published checksum for " + asset + " is not a sha256");
    auto got = download(client, address, base);
    if (!got) return std::unexpected(got.error());
    // Both sides are lower-case, so any difference, including non-hex characters in `want`,
    // refuses the bytes.
    if (got->sha256 != want)
        return std::unexpected("checksum mismatch for " + asset + " (want " + want + ", got " + got->sha256 +
                               ") — refusing to install");
    return std::move(got->bytes);
}

std::expected<void, std::string> replace_executable(const std::string& target, std::string_view bytes) {
    const auto dir = std::filesystem::path(target).parent_path();
    if (dir.empty()) return std::unexpected("cannot determine install directory");
    const std::string temporary = temporary_path(dir.string());
    // Left by an earlier process of this id: the name is this process's to use.
    ::unlink(temporary.c_str());
    const auto done = replace_file_through(temporary, target, bytes, 0755, false);
    if (done) return {};
    const auto& f = done.error();
    // Mode and Rename failures get their own messages; Create, Owner and Write all fall through to
    // the message that names the temporary file.
    switch (f.step) {
        case ReplaceFailure::Mode: return std::unexpected("could not make the new binary executable: " + f.text);
        case ReplaceFailure::Rename:
            return std::unexpected("could not install the new binary at " + target + ": " + f.text);
        case ReplaceFailure::Create:
        case ReplaceFailure::Owner:
        case ReplaceFailure::Write: break;
    }
    return std::unexpected("could not write to " + temporary + ": " + f.text);
}

std::optional<std::string> refresh_cred_helper(const std::string& executable, std::string_view bytes) {
    const auto dir = std::filesystem::path(executable).parent_path();
    if (dir.empty()) return std::nullopt;
    const std::string helper = (dir / "docker-credential-quarn").string();
    struct stat st {};
    // The link that `auth docker` makes follows the executable by itself.
    if (::lstat(helper.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    // A failed replacement also returns nullopt, so the caller cannot tell it apart from a helper
    // that is absent.
    if (!replace_executable(helper, bytes)) return std::nullopt;
    return helper;
}

std::expected<RunningExecutable, std::string> locate_running_executable() {
    auto path = platform::self_exe_path();
    if (!path) return std::unexpected("cannot locate the running binary: " + path.error());
    auto running = platform::self_exe_file();
    if (!running) return std::unexpected("cannot locate the running binary: " + running.error());
    // Linux names a file that was renamed over or removed "{path} (deleted)".
    const auto named = platform::file_at(*path);
    // The file found at the path must be the same file as the running one; if the lookup fails,
    // the result is also treated as replaced.
    if (path->ends_with(" (deleted)") || !named || *named != *running) return std::unexpected(kReplacedMessage);
    return RunningExecutable{std::move(*path), *running};
}

bool still_named(const RunningExecutable& exe) {
    const auto named = platform::file_at(exe.path);
    // Also false when the path cannot be looked up.
    return named && *named == exe.file;
}

std::expected<void, InstallFailure> install_executable(const RunningExecutable& exe, std::string_view bytes) {
    const auto dir = std::filesystem::path(exe.path).parent_path();
    if (dir.empty()) return std::unexpected(InstallFailure{false, "cannot determine install directory"});
    auto lock = DirectoryLock::acquire(dir.string());
    if (!lock) return std::unexpected(InstallFailure{false, "could not lock " + dir.string() + ": " + lock.error()});
    // Checked only after the lock is held, so an upgrade that finished while this one was waiting
    // is noticed; `replaced` is true only in this case.
    if (!still_named(exe)) return std::unexpected(InstallFailure{true, kReplacedMessage});
    // Each upgrade killed before its end leaves a file the size of the executable.
    (void)remove_process_files(dir.string(), kTemporaryPrefix, "", Leftovers::OfEndedProcesses);
    if (auto done = replace_executable(exe.path, bytes); !done)
        return std::unexpected(InstallFailure{false, std::move(done.error())});
    return {};
}

namespace {

// What the handler needs, set up before it can run: a path it can hand to unlink.
char g_cleanup_path[4096];
// Set only once g_cleanup_path holds a whole path, and read by the handler, hence volatile
// sig_atomic_t.
volatile std::sig_atomic_t g_cleanup_armed = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The dispositions in place before the constructor, one per entry of kCleanupSignals, restored by
// the destructor.
struct sigaction g_previous[std::size(kCleanupSignals)];

// Removes the file only when armed, then sets the default action and raises the signal again.
// Because the signal is blocked while its handler runs, the raised signal ends the process as it
// would have without the handler, once the handler returns.
extern "C" void remove_and_reraise(int sig) {
    if (g_cleanup_armed) ::unlink(g_cleanup_path);
    // The default action, once this handler returns and the signal is unblocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

}  // namespace

InterruptCleanup::InterruptCleanup(const std::string& dir) {
    const std::string path = temporary_path(dir);
    if (path.size() >= sizeof g_cleanup_path) return;  // too long to keep: the stale-file sweep gets it later
    // The path is copied, terminator included, before g_cleanup_armed is set, so a handler that
    // runs early never reads a partial path.
    std::memcpy(g_cleanup_path, path.c_str(), path.size() + 1);
    g_cleanup_armed = 1;
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
        struct sigaction act {};
        act.sa_handler = remove_and_reraise;
        sigemptyset(&act.sa_mask);
        // Each handler blocks all three signals, so a second signal cannot interrupt an unlink
        // that is under way.
        for (const int other : kCleanupSignals) sigaddset(&act.sa_mask, other);
        ::sigaction(kCleanupSignals[i], nullptr, &g_previous[i]);
        // The previous disposition is always saved, but the handler is installed only over one
        // that was not SIG_IGN.
        if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kCleanupSignals[i], &act, nullptr);
    }
}

InterruptCleanup::~InterruptCleanup() {
    // When the constructor returned early, nothing was installed and nothing is restored.
    if (!g_cleanup_armed) return;
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i)
        ::sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
    g_cleanup_armed = 0;
}

}  // namespace quarn::upgrade
