// Files: non-blocking reads of regular files, bounded reads of pipes and devices, in-place
// writes of regular files only, atomic replacement through a temporary file beside the
// target, the sweep of temporary files that ended processes left, and the directory lock
// held across a read, change and replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn {

// Writes all of `data` to `fd`, retrying on EINTR; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// What read_file and write_file_in_place answer for a FIFO, device or directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// What read_file answers for a file of more than its `max_bytes`.
inline constexpr const char* kFileTooLarge = "file too large";

// The whole content of a regular file, and its permission bits when `mode` is given; the
// error is the system's text, kNotRegularFile, or kFileTooLarge once more than `max_bytes`
// are there (no more than that is ever read). Never waits on a FIFO.
std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode = nullptr,
                                                  std::size_t max_bytes = SIZE_MAX);

// What read_stream answers for a FIFO that nothing wrote to within its wait.
inline constexpr const char* kNothingWritten = "nothing was written to it";

// The whole content of any readable file that is not a directory: a regular file as read_file
// reads it, a pipe, FIFO or device until its end. No more than `max_bytes` are kept and one
// byte more is ever read (kFileTooLarge), so an endless device cannot fill memory. The open
// never waits; a FIFO that no writer has written to is waited on for `writer_wait`, then is
// kNothingWritten; otherwise the error is the system's text.
std::expected<std::string, std::string> read_stream(const std::string& path, std::size_t max_bytes,
                                                    std::chrono::milliseconds writer_wait);

// Creates or truncates `path` (new files get `mode`) and writes all of `data`; the error is
// errno's text, or kNotRegularFile (a FIFO is neither waited on nor written).
std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode);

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
