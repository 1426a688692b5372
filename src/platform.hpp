// The few operating-system differences, behind one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <optional>

// 1 where the system ships OpenSSL's libssl to open on first use; 0 on macOS, which has none
// to open, so that the static library is linked there.
#if defined(__APPLE__)
#define QUARN_PLATFORM_OPENS_LIBSSL 0
#else
#define QUARN_PLATFORM_OPENS_LIBSSL 1
#endif

namespace quarn::platform {

// The system URL opener: "open" on macOS, "xdg-open" elsewhere.
const char* url_opener();

// This executable's own path.
std::expected<std::string, std::string> self_exe_path();  // the error is the system's text

// A file's identity on this machine.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};
// The file this process runs from, even when it has since been renamed over or removed
// (where the system cannot tell, the file its path names now). The error is the system's text.
std::expected<FileId, std::string> self_exe_file();
// The file `path` names now, links followed.
std::expected<FileId, std::string> file_at(const std::string& path);

// Flushes a file's data to stable storage (F_FULLFSYNC where it exists). 0 or errno.
int full_sync(int fd);

// The operating system's and the processor's names as the build platform gives them,
// one space between: "macos aarch64", "linux x86_64", …
std::string client_info();

// Fills `len` (at most 256) bytes from the system's secure random source.
bool random_bytes(void* buf, std::size_t len);

// What the running processor offers among the instructions our code chooses between.
struct CpuFeatures {
    bool x86_sha = false;   // x86's SHA extensions, with the SSSE3 and SSE4.1 they need
    bool arm_sha2 = false;  // Armv8's SHA-256 instructions
};
// Asks the processor or the system; false wherever neither can tell.
CpuFeatures cpu_features();

// File names to try, in order, when loading libcurl on first use; ends with nullptr.
const char* const* curl_library_names();

// The running platform's target triple: "aarch64-apple-darwin", "x86_64-unknown-linux-gnu", …
std::string target_triple();

// The operating system's and the processor's names: "macos", "linux", …; "aarch64", "x86_64", …
const char* os_name();
const char* arch_name();

// The name of the published release executable for this platform ("quarn-aarch64-apple-darwin",
// "quarn-linux-x86_64"); absent where no build is published.
std::optional<std::string> release_asset_name();

}  // namespace quarn::platform

// The console's signals and self-pipe.
#include <vector>

namespace quarn::platform {

// The catchable signals of this system whose default action ends the process, apart from
// SIGINT, SIGTERM, SIGHUP and SIGPIPE; real-time signals included where the system has them.
std::vector<int> fatal_signals();

// A pipe with both ends close-on-exec and non-blocking: 0, or the errno of the failure
// (nothing is left open then).
int make_self_pipe(int fds[2]);

}  // namespace quarn::platform
