/*
 * Answers questions about the host operating system and processor. Most answers are fixed at
 * compile time by preprocessor tests. A few are looked up at run time: the executable's path and
 * file identity, a sync that reaches stable storage, secure random bytes, CPU features, the list
 * of fatal signals and a non-blocking self-pipe. The names kOs, kArch and kTripleTail are joined
 * into the strings that client_info, target_triple and release_asset_name return. Failures come
 * back either as an errno value or as the system's message text.
 */
#include "platform.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace quarn::platform {
namespace {

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__FreeBSD__)
constexpr const char* kOs = "freebsd";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

#if defined(__APPLE__)
constexpr const char* kTripleTail = "apple-darwin";
#elif defined(__linux__)
constexpr const char* kTripleTail = "unknown-linux-gnu";
#elif defined(__FreeBSD__)
constexpr const char* kTripleTail = "unknown-freebsd";
#else
constexpr const char* kTripleTail = "unknown-unknown";
#endif

}  // namespace

const char* url_opener() {
#if defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

std::expected<std::string, std::string> self_exe_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // The first call, with a size of zero, fails and stores the needed length (terminating NUL
    // included) in `size`. The second call then fills a buffer of exactly that length.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(std::string("path buffer too small"));
    // The reported size counts the terminating NUL, so the string is cut at the first NUL byte.
    buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
    return buf;
#elif defined(__linux__)
    // readlink neither adds a NUL nor reports the full length of a longer target, so the buffer
    // starts at PATH_MAX bytes and is doubled until the result fits.
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        // A result that fills the whole buffer may have been cut short, so only a strictly shorter
        // result is accepted.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
    }
#else
    return std::unexpected(std::string("not supported on this system"));
#endif
}

std::expected<FileId, std::string> file_at(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so the identity is that of the final target.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Together, the device and inode numbers name one file on this machine. Both are widened to 64
    // bits whatever their platform types are.
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<FileId, std::string> self_exe_file() {
#if defined(__linux__)
    // The link resolves to the running file itself, also once its name is gone.
    return file_at("/proc/self/exe");
#else
    auto path = self_exe_path();
    if (!path) return std::unexpected(path.error());
    return file_at(*path);
#endif
}

int full_sync(int fd) {
#if defined(__APPLE__)
    // fsync on macOS stops at the drive's cache; F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems (network, FAT) refuse F_FULLFSYNC: fall back to fsync there.
    if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
    // An interrupted fsync is retried. Any other failure is returned as its errno.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::string client_info() { return std::string(kOs) + " " + kArch; }

std::string target_triple() { return std::string(kArch) + "-" + kTripleTail; }

const char* os_name() { return kOs; }
const char* arch_name() { return kArch; }

std::optional<std::string> release_asset_name() {
#if defined(__APPLE__) && (defined(__aarch64__) || defined(__arm64__))
    return "quarn-" + target_triple();
#elif defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    return std::string("quarn-") + kOs + "-" + kArch;
#else
    return std::nullopt;
#endif
}

}  // namespace quarn::platform

namespace quarn::platform {

const char* const* curl_library_names() {
#if defined(__APPLE__)
    // The system's own copy only: a bare name would follow DYLD_* paths and the working directory.
    static const char* const names[] = {"/usr/lib/libcurl.4.dylib", nullptr};
#else
    static const char* const names[] = {"libcurl.so.4", "libcurl.so", nullptr};
#endif
    return names;
}

// getentropy accepts at most 256 bytes per call, so a longer request returns false without calling
// it.
bool random_bytes(void* buf, std::size_t len) { return len <= 256 && ::getentropy(buf, len) == 0; }

CpuFeatures cpu_features() {
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 reports SSSE3 and SSE4.1 in ECX bits 9 and 19. The SHA extensions are EBX bit 29 of
    // leaf 7, subleaf 0.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
        // Short-circuiting means leaf 7 is queried only when both prerequisites are present.
        // __get_cpuid_count returns false when leaf 7 is beyond the processor's highest leaf,
        // which leaves x86_sha false.
        features.x86_sha = ssse3 && sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    }
#elif defined(__aarch64__) && defined(__APPLE__)
    features.arm_sha2 = true;  // every Apple arm64 processor has them
#elif defined(__aarch64__) && defined(__linux__)
    // The kernel publishes the processor's capabilities in the auxiliary vector's AT_HWCAP word.
    features.arm_sha2 = getauxval(AT_HWCAP) & HWCAP_SHA2;
#endif
    return features;
}

}  // namespace quarn::platform

// The console's signals and self-pipe.
#include <csignal>
#include <vector>

namespace quarn::platform {

std::vector<int> fatal_signals() {
    std::vector<int> sigs = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                             SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,    SIGILL,  SIGSEGV};
#if defined(__linux__)
    sigs.push_back(SIGIO);  // ignored by default on the BSDs and macOS
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGEMT
    sigs.push_back(SIGEMT);
#endif
#ifdef SIGRTMIN
    // SIGRTMIN and SIGRTMAX can be values computed at run time rather than constants, so the range
    // is walked in a loop each call.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
#endif
    return sigs;
}

int make_self_pipe(int fds[2]) {
#if defined(__linux__)
    // pipe2 applies both flags when the descriptors are created, leaving no window in which they
    // lack them.
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : errno;
#else
    if (::pipe(fds) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        // Close-on-exec is a descriptor flag and O_NONBLOCK is a status flag, so each is read and
        // set with its own fcntl command, per end.
        const int fd_flags = ::fcntl(fds[i], F_GETFD);
        const int fl_flags = ::fcntl(fds[i], F_GETFL);
        if (fd_flags < 0 || fl_flags < 0 || ::fcntl(fds[i], F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
            ::fcntl(fds[i], F_SETFL, fl_flags | O_NONBLOCK) != 0) {
            // errno is saved first because close may overwrite it. Both ends are closed so that
            // nothing stays open on failure.
            const int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err;
        }
    }
    return 0;
#endif
}

}  // namespace quarn::platform
