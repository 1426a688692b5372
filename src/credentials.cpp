#include "credentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "helpers.hpp"
#include "json.hpp"
#include "net/http.hpp"
#include "platform.hpp"

namespace quarn {
namespace {

using nlohmann::json;

constexpr std::array<const char*, 4> kFields = {"api_base", "account", "session_token", "refresh_token"};

std::string errno_text(int err) { return std::strerror(err); }

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream ss;
    ss << ::getpid() << '.' << std::hex << static_cast<unsigned long long>(ticks) << '.' << counter++;
    return ss.str();
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

bool session_needs_refresh(std::optional<std::int64_t> exp, std::uint64_t now) {
    if (!exp) return true;
    if (*exp < 0) return true;
    // exp - now <= threshold, rearranged so nothing can overflow.
    const auto threshold = static_cast<std::uint64_t>(kRefreshThresholdSecs);
    if (now > std::numeric_limits<std::uint64_t>::max() - threshold) return true;
    return static_cast<std::uint64_t>(*exp) <= now + threshold;
}

std::string credentials_to_text(const Credentials& creds) {
    const std::array<const std::string*, 4> values = {&creds.api_base, &creds.account, &creds.session_token,
                                                      &creds.refresh_token};
    std::string text = "{\n";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        text += "  ";
        text += dump_json(json(kFields[i]));
        text += ": ";
        text += dump_json(json(*values[i]));
        if (i + 1 < kFields.size()) text += ",";
        text += "\n";
    }
    text += "}";
    return text;
}

std::optional<Credentials> credentials_from_text(std::string_view text) {
    // The DOM keeps the last of duplicate keys, so they are caught while parsing.
    bool duplicate = false;
    std::set<std::string> seen;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const char* f : kFields) {
                if (key == f && !seen.insert(key).second) duplicate = true;
            }
        }
        return true;
    };
    const json doc = parse_json(text, cb);
    if (doc.is_discarded() || duplicate) return std::nullopt;

    std::array<std::string, 4> values;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const auto it = doc.find(kFields[i]);
            if (it == doc.end() || !it->is_string()) return std::nullopt;
            values[i] = it->get<std::string>();
        }
    } else if (doc.is_array()) {
        if (doc.size() != kFields.size()) return std::nullopt;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (!doc[i].is_string()) return std::nullopt;
            values[i] = doc[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    return Credentials{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3])};
}

namespace {

// Temporary files of `path` are ".{name}.{unique}.tmp" beside it.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

}  // namespace

namespace {

// The process whose id begins `unique` ("{pid}" or "{pid}.{more}") has ended; false when unsure.
bool writer_has_ended(std::string_view unique) {
    const auto dot = std::min(unique.find('.'), unique.size());
    if (dot == 0 || dot > 9) return false;
    long pid = 0;
    for (const char c : unique.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::expected<void, std::string> remove_temporary_files(const std::string& path, Leftovers which) {
    const std::filesystem::path target(path);
    const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
    return remove_process_files(dir, temporary_prefix(target), ".tmp", which);
}

std::expected<void, std::string> remove_process_files(const std::string& dir, std::string_view prefix,
                                                      std::string_view suffix, Leftovers which) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(errno_text(errno));
    }
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const std::string_view unique = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (which == Leftovers::OfEndedProcesses && !writer_has_ended(unique)) continue;
        doomed.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : doomed) {
        const std::string file = dir + "/" + name;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    }
    return {};
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<DirectoryLock, std::string> DirectoryLock::acquire(const std::string& dir) {
    // The directory itself is locked: a lock file would be one more file to own and leave behind.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    DirectoryLock lock(fd);
    auto pause = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        const int err = errno;
        if (err == EINTR) continue;
        // Some network file systems have no locks for directories: go on as before there.
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF) return DirectoryLock(-1);
        if (err != EWOULDBLOCK) return std::unexpected(errno_text(err));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("another process holds the lock on " + dir);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::expected<void, ReplaceFailure> replace_file_through(const std::string& temporary, const std::string& path,
                                                         std::string_view content, unsigned mode, bool keep_owner) {
    using Step = ReplaceFailure::Step;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(ReplaceFailure{Step::Create, err, errno_text(err)});
    }
    auto fail_with = [&](Step step, int err, std::string text) -> std::expected<void, ReplaceFailure> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(ReplaceFailure{step, err, std::move(text)});
    };
    auto fail = [&](Step step, int err) { return fail_with(step, err, errno_text(err)); };
    // A run with another user's HOME (sudo) must not hand that user's file to itself.
    struct stat old {};
    struct stat mine {};
    if (keep_owner && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fstat(fd, &mine) != 0) return fail(Step::Owner, errno);
        if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
            return fail_with(Step::Owner, 0, "cannot keep the file's owner and group (" + errno_text(errno) + ")");
    }
    // The umask may have narrowed the mode given at creation, and a change of owner clears set-id bits.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Step::Mode, errno);
    if (const int err = write_all(fd, content); err != 0) return fail(Step::Write, err);
    if (const int err = platform::full_sync(fd); err != 0) return fail(Step::Write, err);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(Step::Write, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(Step::Rename, errno);
    return {};
}

std::expected<void, std::string> replace_file_atomically(const std::string& path, std::string_view content,
                                                         unsigned mode) {
    const std::filesystem::path target(path);
    const auto dir = target.parent_path();
    const std::string stem = (dir.empty() ? std::string() : dir.string() + "/") + temporary_prefix(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto done = replace_file_through(stem + unique_suffix() + ".tmp", path, content, mode, true);
        if (done) {
            // Each process killed during a save leaves a file behind; they would pile up.
            (void)remove_temporary_files(path, Leftovers::OfEndedProcesses);
            return {};
        }
        if (done.error().step != ReplaceFailure::Create || done.error().err != EEXIST)
            return std::unexpected(done.error().text);
    }
    return std::unexpected(errno_text(EEXIST));
}

std::expected<std::string, std::string> Credentials::path() {
    const auto home = home_dir();
    if (!home) return std::unexpected(kNoHomeMessage);
    return (std::filesystem::path(*home) / ".config" / "quarn" / "credentials.json").string();
}

std::optional<Credentials> Credentials::load() {
    const auto p = path();
    if (!p) return std::nullopt;
    const auto text = read_file(*p);
    if (!text) return std::nullopt;
    return credentials_from_text(*text);
}

namespace {

// Runs `change` on the credentials file's path with its directory created and locked.
template <typename F>
auto with_locked_file(bool create_dir, F change) -> decltype(change(std::string())) {
    const auto p = Credentials::path();
    if (!p) return std::unexpected(p.error());
    const auto dir = std::filesystem::path(*p).parent_path();
    std::error_code ec;
    if (create_dir) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(ec.message());
    } else if (!std::filesystem::is_directory(dir, ec)) {
        return change(*p);  // nothing there to race for
    }
    auto lock = DirectoryLock::acquire(dir.string());
    if (!lock) return std::unexpected(lock.error());
    return change(*p);
}

}  // namespace

std::expected<void, std::string> Credentials::save(const Credentials& creds) {
    return with_locked_file(true, [&](const std::string& p) {
        return replace_file_atomically(p, credentials_to_text(creds), 0600);
    });
}

std::expected<bool, std::string> Credentials::save_if_unchanged(const Credentials& current,
                                                                 const Credentials& updated) {
    return with_locked_file(true, [&](const std::string& p) -> std::expected<bool, std::string> {
        if (load() != current) return false;
        if (auto w = replace_file_atomically(p, credentials_to_text(updated), 0600); !w)
            return std::unexpected(w.error());
        return true;
    });
}

std::expected<void, std::string> Credentials::clear() {
    return with_locked_file(false, [](const std::string& p) -> std::expected<void, std::string> {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
        // A save that failed half-way may have left the session in a temporary file, or in the
        // fixed name older versions used.
        const std::string legacy = (std::filesystem::path(p).parent_path() / "credentials.tmp").string();
        if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
        return remove_temporary_files(p);
    });
}

std::string chosen_api_base(std::optional<std::string_view> api_override) {
    std::string base;
    const char* env_base = std::getenv("QUARN_API");
    if (api_override) {
        base = *api_override;
    } else if (env_base != nullptr && is_valid_utf8(env_base)) {
        base = env_base;
    } else {
        base = kDefaultApiBase;
    }
    return std::string(trim_trailing_slashes(base));
}

std::optional<Credentials> Credentials::resolve(std::optional<std::string_view> api_override) {
    const char* key = std::getenv("QUARN_API_TOKEN");
    if (key != nullptr && is_valid_utf8(key) && !is_blank(key))
        return Credentials{chosen_api_base(api_override), "", std::string(trim_ws(key)), ""};
    return load();
}

std::expected<std::string, std::string> Credentials::fresh_session(Credentials& creds) {
    if (creds.is_service_account()) return creds.session_token;
    if (!session_needs_refresh(jwt_exp(creds.session_token), now_secs())) return creds.session_token;

    if (auto allowed = net::check_api_base(creds.api_base); !allowed)
        return std::unexpected("refresh request failed: " + allowed.error());
    net::HttpClient http;
    net::Request req;
    req.method = net::Method::Post;
    req.url = std::string(trim_trailing_slashes(creds.api_base)) + "/v1/auth/cli/refresh";
    req.body = dump_json(json{{"refresh_token", creds.refresh_token}});
    req.content_type = "application/json";
    req.same_origin_redirects_only = true;
    req.max_body = net::kMaxTokenAnswerBytes;
    const auto resp = http.send(req);
    if (!resp) return std::unexpected("refresh request failed: " + resp.error());
    if (resp->status < 200 || resp->status > 299) {
        return std::unexpected("refresh rejected (" + net::status_line(resp->status) + ") — run `quarn auth login`");
    }
    const auto doc = parse_json_answer(resp->body);
    if (!doc) return std::unexpected("bad refresh response: " + doc.error());
    if (!doc->is_object()) return std::unexpected("bad refresh response: expected an object");
    const auto it = doc->find("token");
    if (it == doc->end()) return std::unexpected("bad refresh response: missing field `token`");
    if (!it->is_string()) return std::unexpected("bad refresh response: `token` is not a string");

    // A logout or a newer login may have happened while the request was out: keep it, and
    // use the new token for this command only.
    const Credentials refreshed_from = creds;
    creds.session_token = it->get<std::string>();
    if (const auto saved = save_if_unchanged(refreshed_from, creds); !saved) {
        return std::unexpected("could not persist refreshed token: " + saved.error());
    }
    return creds.session_token;
}

}  // namespace quarn
