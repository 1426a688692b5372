#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace quarn {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream ss;
    ss << ::getpid() << '.' << std::hex << static_cast<unsigned long long>(ticks) << '.' << counter++;
    return ss.str();
}

// Temporary files of `path` are ".{name}.{unique}.tmp" beside it.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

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

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// A descriptor closed when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

std::expected<std::string, std::string> fail_with(int err) { return std::unexpected(errno_text(err)); }

// Opens `path` for reading: without O_NONBLOCK, opening a FIFO waits for a writer; on a regular
// file it changes nothing.
int open_for_reading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Appends what `fd` holds to `text` until its end, no more than `max_bytes` in all (one byte
// beyond tells "more", and then the read stops); 0 or the errno of a failed read.
int read_bounded(int fd, std::size_t max_bytes, std::string& text) {
    char buf[65536];
    while (text.size() <= max_bytes) {
        const std::size_t room = max_bytes - text.size();
        const ssize_t n = ::read(fd, buf, room == 0 ? 1 : std::min(sizeof buf, room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode, std::size_t max_bytes) {
    const int fd = open_for_reading(path);
    if (fd < 0) return fail_with(errno);
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(std::string(kFileTooLarge));
    std::string text;
    // The size known up front saves the copies of growing; a file that grows while read still
    // reads whole. Bounded, so that a huge sparse file is no huge reservation.
    if (st.st_size > 0 && st.st_size <= (1 << 30)) text.reserve(static_cast<std::size_t>(st.st_size));
    // The size may change while the file is read: the bound holds for what is read.
    if (const int err = read_bounded(fd, max_bytes, text); err != 0) return fail_with(err);
    if (text.size() > max_bytes) return std::unexpected(std::string(kFileTooLarge));
    if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return text;
}

std::expected<std::string, std::string> read_stream(const std::string& path, std::size_t max_bytes,
                                                    std::chrono::milliseconds writer_wait) {
    const int fd = open_for_reading(path);
    if (fd < 0) return fail_with(errno);
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with(errno);
    if (S_ISDIR(st.st_mode)) return fail_with(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        // Opened without waiting, read as a reader expects: each read waits for the writer's
        // data, and a FIFO without a writer reads as its end at once.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_with(errno);
    } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return std::unexpected(std::string(kFileTooLarge));
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + writer_wait;
    for (;;) {
        if (const int err = read_bounded(fd, max_bytes, text); err != 0) return fail_with(err);
        // An empty FIFO's end may only mean that its writer has not opened it yet.
        if (!text.empty() || !S_ISFIFO(st.st_mode)) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kNothingWritten));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (text.size() > max_bytes) return std::unexpected(std::string(kFileTooLarge));
    return text;
}

std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode) {
    // O_NONBLOCK: opening a FIFO for writing fails (ENXIO) without a reader instead of waiting
    // for one. Nothing is truncated before the file is known to be a regular one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == ENXIO) return std::unexpected(std::string(kNotRegularFile));
        return std::unexpected(std::string(std::strerror(errno)));
    }
    auto fail = [fd](std::string why) -> std::expected<void, std::string> {
        ::close(fd);
        return std::unexpected(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
    if (::ftruncate(fd, 0) != 0) return fail(std::strerror(errno));
    if (const int err = write_all(fd, data); err != 0) return fail(std::strerror(err));
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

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

}  // namespace quarn
