#include "oci/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "util/utf8.hpp"

namespace quarn::oci {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
// The largest size that 11 octal digits hold.
constexpr std::uint64_t kMaxEntrySize = (std::uint64_t{1} << 33) - 1;
// Tar bytes gathered before each hand-over to the compressor; files are read straight into it.
constexpr std::size_t kStage = std::size_t{1} << 20;
// Below this much free room, a read would be too small to be worth a system call.
constexpr std::size_t kMinRoom = std::size_t{1} << 16;

std::string sys_error(int err) { return std::strerror(err); }

std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A descriptor, or the errno of the open that failed.
using Opened = std::expected<Fd, int>;

Opened open_at(int dir, const std::string& name, int flags) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

// Opens `route` (a path below `root` with no link in it, as it was resolved) one component at a
// time, refusing a link at each, so that what is opened lies inside `root` whatever changed
// since the route was resolved.
Opened open_below(int root, std::string_view route, int flags) {
    Fd step;
    int at = root;
    for (;;) {
        const std::size_t slash = route.find('/');
        const std::string part(route.substr(0, slash));
        if (slash == std::string_view::npos) return open_at(at, part, flags);
        auto next = open_at(at, part, O_RDONLY | O_DIRECTORY);
        if (!next) return next;
        step = std::move(*next);
        at = step.get();
        route.remove_prefix(slash + 1);
    }
}

// What a failed open of something the walk checked means: a link (or, on the way there, a file)
// where the walk saw the directory or file means that it was replaced.
bool replaced(int err) { return err == ELOOP || err == ENOTDIR || err == EMLINK; }

// Whether the link `name` in `dir` still leads to what the walk checked. What is opened is
// reached by the route the walk resolved, never through the link again; a link re-pointed since
// then fails as a replaced directory or file does.
bool still_leads_to(int dir, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A file found by the walk, kept small since a site may hold a great many. `dev` and `ino`
// identify what the walk checked, so that a file swapped for another before it is opened is
// noticed.
struct Found {
    std::string rel;            // path below the site directory, as the file system spells it
    std::uint32_t dir = 0;      // the directory of the walk that lists it
    std::uint32_t name_at = 0;  // where its own name begins in `rel`
    std::uint32_t route = 0;    // for a link: its target's path below the site directory, in Tree::routes
    bool via_link = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;  // for the memory estimate only
};

// A place in the tree that the walk lists; a directory reached through links is listed at each
// place it appears.
struct WalkDir {
    std::string path;         // the site directory joined with `rel`, as messages name it
    std::string rel;
    std::string real;         // absolute, every link resolved: links listed in it resolve from here
    std::string route;        // reached through a link: `real` below the site directory
    std::size_t name_at = 0;  // where its own name begins in `rel`
    std::size_t parent = 0;   // SIZE_MAX for the site directory
    bool via_link = false;    // this entry is a link
    bool linked = false;      // this entry or one above it is a link
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Tree {
    Fd root;
    std::string root_real;
    std::vector<WalkDir> dirs;  // [0] is the site directory
    std::vector<Found> files;
    std::vector<std::string> routes;  // of the files that are links
};

// How many places one directory may be reached at through symbolic links. Links may put a
// directory at several places, and each is packed, but a few links per level must not make the
// walk exponential.
constexpr unsigned kMaxLinkedPlaces = 32;

// Paths compared component by component: '/' sorts below every byte a name can hold.
bool path_less(const Found& a, const Found& b) {
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.rel.begin(), a.rel.end(), b.rel.begin(), b.rel.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
}

bool inside(const std::string& root, const std::string& path) {
    if (root == "/") return true;
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// `path` (inside `root`) below `root`: its components joined by "/", empty for `root` itself.
std::string below(const std::string& root, const std::string& path) {
    if (root == "/") return path.substr(1);
    return path.size() == root.size() ? std::string() : path.substr(root.size() + 1);
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

const char* not_regular_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "neither a regular file nor a directory";
}

struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
};

// The open descriptors of one directory of the walk and of those above it. Each is opened from
// its parent's descriptor, or from the site directory's by its route when it was reached
// through a link, and must be the directory that the listing checked: a directory swapped for
// a link or for another directory fails.
class DirChain {
public:
    DirChain(const Tree& tree, const PackOptions& options) : tree_(tree), options_(options) {}

    std::expected<int, std::string> open(std::size_t dir) {
        if (!open_.empty() && open_.back().first == dir) return open_.back().second.get();
        path_.clear();
        for (std::size_t d = dir; d != 0; d = tree_.dirs[d].parent) path_.push_back(d);
        std::reverse(path_.begin(), path_.end());
        std::size_t keep = 0;
        while (keep < open_.size() && keep < path_.size() && open_[keep].first == path_[keep]) ++keep;
        while (open_.size() > keep) open_.pop_back();
        for (std::size_t i = keep; i < path_.size(); ++i) {
            const WalkDir& d = tree_.dirs[path_[i]];
            const int parent = i == 0 ? tree_.root.get() : open_[i - 1].second.get();
            if (options_.before_open) options_.before_open(d.path);
            const std::string name = d.rel.substr(d.name_at);
            const auto gone = [&] { return Fail("reading " + d.path + ": the directory was replaced while packing"); };
            if (d.via_link && !still_leads_to(parent, name, d.dev, d.ino)) return gone();
            auto fd = d.via_link ? open_below(tree_.root.get(), d.route, O_RDONLY | O_DIRECTORY)
                                 : open_at(parent, name, O_RDONLY | O_DIRECTORY);
            if (!fd && !replaced(fd.error())) return Fail("reading " + d.path + ": " + sys_error(fd.error()));
            struct stat st {};
            if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != d.dev ||
                st.st_ino != d.ino)
                return gone();
            open_.emplace_back(path_[i], std::move(*fd));
        }
        return open_.empty() ? tree_.root.get() : open_.back().second.get();
    }

private:
    const Tree& tree_;
    const PackOptions& options_;
    std::vector<std::pair<std::size_t, Fd>> open_;  // the site directory's is tree_.root
    std::vector<std::size_t> path_;
};

// Lists every directory under `dir`: the places of the walk, and the regular files, unsorted.
std::expected<Tree, std::string> walk(const std::string& dir, const PackOptions& options) {
    struct stat root_st {};
    if (::stat(dir.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
        return Fail(dir + " is not a directory — set [static].dir to your build output");
    Tree tree;
    tree.root = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tree.root) return Fail("reading " + dir + ": " + sys_error(errno));
    std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real_root) return Fail("reading " + dir + ": " + sys_error(errno));
    tree.root_real = real_root.get();
    // Links are checked against the resolved path: it must name the directory that was opened.
    struct stat opened {}, resolved {};
    if (::fstat(tree.root.get(), &opened) != 0 || ::stat(tree.root_real.c_str(), &resolved) != 0 ||
        opened.st_dev != resolved.st_dev || opened.st_ino != resolved.st_ino)
        return Fail("reading " + dir + ": the directory was replaced while packing");

    tree.dirs.push_back({dir, "", tree.root_real, "", 0, SIZE_MAX, false, false, opened.st_dev, opened.st_ino});
    std::map<std::pair<dev_t, ino_t>, unsigned> linked_places;
    std::vector<std::size_t> stack{0};
    DirChain chain(tree, options);
    while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        auto fd = chain.open(at);
        if (!fd) return Fail(fd.error());
        // Copies: `tree.dirs` grows below.
        const WalkDir here = tree.dirs[at];
        // A descriptor of its own for the listing, so that the chain's stays usable.
        const int list_fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
        if (!d) {
            const int err = errno;
            if (list_fd >= 0) ::close(list_fd);
            return Fail("reading " + here.path + ": " + sys_error(err));
        }
        const DirCloser guard{d};
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            // A listing that breaks off would silently leave files out of the site.
            if (!e && errno != 0) return Fail("reading " + here.path + ": " + sys_error(errno));
            if (!e) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const auto full = dir_entry_path(here.path, std::string(name));
            if (!full) continue;
            struct stat st {};
            if (::fstatat(*fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail("stat " + *full + ": " + sys_error(errno));
            const bool link = S_ISLNK(st.st_mode);
            std::string real = join(here.real, name);
            if (link) {
                // Resolved and checked once here; what is opened later is reached by the resolved
                // route and must be what this check saw.
                if (::fstatat(*fd, e->d_name, &st, 0) != 0) return Fail("stat " + *full + ": " + sys_error(errno));
                std::unique_ptr<char, decltype(&std::free)> target(::realpath(real.c_str(), nullptr), &std::free);
                if (!target) return Fail("stat " + *full + ": " + sys_error(errno));
                real = target.get();
                if (!inside(tree.root_real, real)) return Fail(*full + " is a symbolic link that leads outside " + dir);
            }
            std::string route = link ? below(tree.root_real, real) : std::string();
            const std::size_t name_at = here.rel.empty() ? 0 : here.rel.size() + 1;
            std::string rel = here.rel.empty() ? std::string(name) : here.rel + "/" + std::string(name);
            if (S_ISDIR(st.st_mode)) {
                for (std::size_t up = at; up != SIZE_MAX; up = tree.dirs[up].parent)
                    if (tree.dirs[up].dev == st.st_dev && tree.dirs[up].ino == st.st_ino)
                        return Fail(*full + " leads back to " + tree.dirs[up].path + ", which contains it");
                const bool linked = link || here.linked;
                if (linked && ++linked_places[{st.st_dev, st.st_ino}] > kMaxLinkedPlaces)
                    return Fail(*full + " is a directory reached through symbolic links more than " +
                                std::to_string(kMaxLinkedPlaces) + " times");
                stack.push_back(tree.dirs.size());
                tree.dirs.push_back({*full, std::move(rel), std::move(real), std::move(route), name_at, at, link,
                                     linked, st.st_dev, st.st_ino});
            } else if (S_ISREG(st.st_mode)) {
                if (tree.files.size() >= options.max_entries)
                    return Fail("reading " + here.path + ": the archive would hold more than " +
                                std::to_string(options.max_entries) + " entries");
                if (link) tree.routes.push_back(std::move(route));
                tree.files.push_back({std::move(rel), static_cast<std::uint32_t>(at),
                                      static_cast<std::uint32_t>(name_at),
                                      link ? static_cast<std::uint32_t>(tree.routes.size() - 1) : 0, link, st.st_dev,
                                      st.st_ino, static_cast<std::uint64_t>(st.st_size)});
            } else {
                return Fail(*full + " is " + not_regular_kind(st.st_mode) + ", not a regular file");
            }
        }
    }
    return tree;
}

// `width - 1` zero-padded octal digits and a NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::array<char, kBlock> tar_header(std::string_view name, std::uint64_t size, char type, bool ids) {
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
    put_octal(&h[100], 8, 0644);
    if (ids) {
        put_octal(&h[108], 8, 0);
        put_octal(&h[116], 8, 0);
    }
    put_octal(&h[124], 12, size);
    put_octal(&h[136], 12, 0);
    h[156] = type;
    std::memcpy(&h[257], "ustar ", 6);
    std::memcpy(&h[263], " ", 2);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_octal(&h[148], 8, sum);
    return h;
}

// The archive name of a file: UTF-8 (invalid bytes replaced), backslashes as "/", and the empty
// components that a backslash beside a "/" makes collapsed, as a reader resolves them: files
// that a reader would extract to one path then share one name, which check_names refuses. A
// leading or trailing "/" stays for extracts_in_place to refuse.
std::string entry_name(std::string_view rel) {
    std::string name = utf8_lossy(rel);
    std::replace(name.begin(), name.end(), '\\', '/');
    name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '/' && b == '/'; }), name.end());
    return name;
}

// Whether a reader would extract the entry where it belongs, inside the target directory.
bool extracts_in_place(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// A queue between two threads. It never holds more than the buffers in circulation plus one
// marker, so a fixed ring suffices and pushing cannot fail.
template <class T>
class Channel {
public:
    void push(T v) {
        {
            const std::lock_guard lock(m_);
            if (n_ == ring_.size()) std::abort();
            ring_[(head_ + n_++) % ring_.size()] = std::move(v);
        }
        cv_.notify_one();
    }
    T pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return n_ > 0; });
        T v = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --n_;
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::array<T, 8> ring_{};
    std::size_t head_ = 0;
    std::size_t n_ = 0;
};

enum class Mark { data, end, abort };

struct Piece {
    std::unique_ptr<char[]> buf;
    std::size_t len = 0;
    Mark mark = Mark::data;
};

// Takes the tar stream as it is written and compresses it into `out`. Three stages run at once,
// as a shell pipeline would: this thread reads files into stage buffers, one thread compresses
// them, and one appends the compressed bytes to the layer and hashes them, so that reading,
// first-touching the layer's memory and hashing stay off the compressor's path. How the stream
// is cut into pieces does not change the compressed bytes.
class LayerWriter {
public:
    explicit LayerWriter(std::string& out) : out_(out) {}
    LayerWriter(const LayerWriter&) = delete;
    LayerWriter& operator=(const LayerWriter&) = delete;
    ~LayerWriter() {
        if (compressor_.joinable()) {
            to_compress_.push({nullptr, 0, Mark::abort});
            compressor_.join();
        }
        if (sink_.joinable()) sink_.join();
        ZSTD_freeCCtx(cctx_);
    }

    std::expected<void, std::string> start() {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return Fail("zstd: cannot allocate the compression context");
        const std::size_t r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 9);
        if (ZSTD_isError(r)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(r));
        for (int i = 0; i < kStages; ++i) free_stages_.push({std::make_unique<char[]>(kStage), 0, Mark::data});
        for (int i = 0; i < kChunks; ++i) free_chunks_.push({std::make_unique<char[]>(kChunk), 0, Mark::data});
        stage_ = free_stages_.pop();
        try {
            sink_ = std::thread([this] { sink(); });
        } catch (const std::system_error& e) {
            return Fail(std::string("packing: cannot start a thread: ") + e.what());
        }
        try {
            compressor_ = std::thread([this] { compressor(); });
        } catch (const std::system_error& e) {
            to_sink_.push({nullptr, 0, Mark::abort});
            return Fail(std::string("packing: cannot start a thread: ") + e.what());
        }
        return {};
    }

    std::expected<void, std::string> put(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kStage - stage_.len);
            std::memcpy(stage_.buf.get() + stage_.len, bytes.data(), n);
            bytes.remove_prefix(n);
            if (auto r = commit(n); !r) return r;
        }
        return {};
    }

    std::expected<void, std::string> zeros(std::size_t n) {
        static constexpr std::array<char, kBlock> kZero{};
        while (n > 0) {
            const std::size_t k = std::min(n, kZero.size());
            if (auto r = put(std::string_view(kZero.data(), k)); !r) return r;
            n -= k;
        }
        return {};
    }

    // Free room at the end of the stage to read into; `commit` then takes what was filled.
    std::expected<std::span<char>, std::string> room() {
        if (kStage - stage_.len < kMinRoom)
            if (auto r = hand_over(); !r) return Fail(r.error());
        return std::span<char>(stage_.buf.get() + stage_.len, kStage - stage_.len);
    }

    std::expected<void, std::string> commit(std::size_t n) {
        stage_.len += n;
        if (stage_.len == kStage) return hand_over();
        return {};
    }

    // Ends the stream; the digest of the layer.
    std::expected<std::string, std::string> finish() {
        stage_.mark = Mark::end;
        to_compress_.push(std::move(stage_));
        compressor_.join();
        sink_.join();
        if (failed_.load()) return Fail(error_);
        return sha_.digest();
    }

private:
    static constexpr int kStages = 3;
    static constexpr int kChunks = 3;
    static constexpr std::size_t kChunk = std::size_t{1} << 20;

    std::expected<void, std::string> hand_over() {
        if (failed_.load(std::memory_order_acquire)) {
            const std::lock_guard lock(error_m_);
            return Fail(error_);
        }
        to_compress_.push(std::move(stage_));
        stage_ = free_stages_.pop();
        stage_.len = 0;
        return {};
    }

    void fail(std::string text) {
        const std::lock_guard lock(error_m_);
        if (!failed_.load()) error_ = std::move(text);
        failed_.store(true, std::memory_order_release);
    }

    // Runs the compressor over `in` with `op` until it is consumed (ZSTD_e_continue) or the frame
    // is complete (ZSTD_e_end), handing each full chunk, and what is left at the end, to the sink.
    bool compress(Piece& chunk, ZSTD_inBuffer& in, ZSTD_EndDirective op) {
        while (!failed_.load(std::memory_order_relaxed)) {
            ZSTD_outBuffer o{chunk.buf.get(), kChunk, chunk.len};
            const std::size_t r = ZSTD_compressStream2(cctx_, &o, &in, op);
            if (ZSTD_isError(r)) {
                fail(std::string(op == ZSTD_e_end ? "zstd finish: " : "zstd write: ") + ZSTD_getErrorName(r));
                return false;
            }
            chunk.len = o.pos;
            const bool done = op == ZSTD_e_end ? r == 0 : in.pos == in.size;
            if (chunk.len == kChunk || (done && chunk.len > 0)) {
                to_sink_.push(std::move(chunk));
                chunk = free_chunks_.pop();
                chunk.len = 0;
            }
            if (done) return true;
        }
        return false;
    }

    // Every byte is fed in the same way and the stream is ended on its own, whatever the size of
    // the archive: ending it with its data in one call would let the library state the content
    // size and choose parameters for a small input, so the frame would depend on the size.
    void compressor() {
        Piece chunk = free_chunks_.pop();
        chunk.len = 0;
        for (;;) {
            Piece stage = to_compress_.pop();
            if (stage.mark == Mark::abort) break;
            ZSTD_inBuffer in{stage.buf.get(), stage.len, 0};
            if (!compress(chunk, in, ZSTD_e_continue)) break;
            if (stage.mark == Mark::end) {
                ZSTD_inBuffer none{nullptr, 0, 0};
                if (!compress(chunk, none, ZSTD_e_end)) break;
                to_sink_.push({nullptr, 0, Mark::end});
                return;
            }
            stage.len = 0;
            free_stages_.push(std::move(stage));
        }
        to_sink_.push({nullptr, 0, Mark::abort});
    }

    void sink() {
        for (;;) {
            Piece chunk = to_sink_.pop();
            if (chunk.mark != Mark::data) return;
            const std::string_view bytes(chunk.buf.get(), chunk.len);
            try {
                out_.append(bytes);
            } catch (const std::bad_alloc&) {
                fail("packing: out of memory");
            }
            sha_.update(bytes);
            free_chunks_.push(std::move(chunk));
        }
    }

    std::string& out_;
    ZSTD_CCtx* cctx_ = nullptr;
    Sha256 sha_;
    Piece stage_;
    Channel<Piece> free_stages_, to_compress_, free_chunks_, to_sink_;
    std::thread compressor_, sink_;
    std::atomic<bool> failed_{false};
    std::mutex error_m_;
    std::string error_;
};

// Appends one file's entry: its long-name entry when needed, its header, exactly the size its
// metadata reported, and the padding. The file is opened from its directory's descriptor, or by
// its route from the site directory's when it was reached through a link.
std::expected<std::uint64_t, std::string> pack_file(LayerWriter& w, const Tree& tree, int dir_fd,
                                                    const std::string& full, const Found& f, const std::string& name,
                                                    const PackOptions& options) {
    if (options.before_open) options.before_open(full);
    if (f.via_link && !still_leads_to(dir_fd, f.rel.substr(f.name_at), f.dev, f.ino))
        return Fail("packing " + name + ": the file was replaced while packing");
    // Non-blocking, so that whatever replaced a listed file cannot stall the open.
    auto opened = f.via_link ? open_below(tree.root.get(), tree.routes[f.route], O_RDONLY | O_NONBLOCK)
                             : open_at(dir_fd, f.rel.substr(f.name_at), O_RDONLY | O_NONBLOCK);
    if (!opened && !replaced(opened.error())) return Fail("open " + full + ": " + sys_error(opened.error()));
    if (!opened) return Fail("packing " + name + ": the file was replaced while packing");
    const Fd file = std::move(*opened);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Fail("stat " + full + ": " + sys_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino)
        return Fail("packing " + name + ": the file was replaced while packing");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxEntrySize) return Fail("packing " + name + ": a file of 8 GiB or more does not fit a tar header");

    if (name.size() > kNameField) {
        const auto h = tar_header("././@LongLink", name.size() + 1, 'L', true);
        if (auto r = w.put(std::string_view(h.data(), h.size())); !r) return Fail(r.error());
        if (auto r = w.put(std::string_view(name.c_str(), name.size() + 1)); !r) return Fail(r.error());
        if (auto r = w.zeros(padded(name.size() + 1) - (name.size() + 1)); !r) return Fail(r.error());
    }
    std::size_t cut = std::min(name.size(), kNameField);
    while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    const auto h = tar_header(std::string_view(name).substr(0, cut), size, '\0', false);
    if (auto r = w.put(std::string_view(h.data(), h.size())); !r) return Fail(r.error());

    std::uint64_t left = size;
    for (;;) {
        auto room = w.room();
        if (!room) return Fail(room.error());
        // One byte more than expected: a file that grew is noticed without another call.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room->size(), left + 1));
        const ssize_t n = ::read(file.get(), room->data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("packing " + name + ": " + sys_error(errno));
        const auto got = static_cast<std::uint64_t>(n);
        if (got > left) return Fail("packing " + name + ": the file grew while it was read");
        if (got == 0 && left > 0) return Fail("packing " + name + ": the file shrank while it was read");
        if (auto r = w.commit(static_cast<std::size_t>(got)); !r) return Fail(r.error());
        left -= got;
        if (left == 0 && (got == 0 || got < want)) break;
    }
    if (auto r = w.zeros(padded(size) - size); !r) return Fail(r.error());
    return size;
}

// Fails on a name that a reader would not extract in place, on two files that would become one
// entry and on a file whose name would be a directory of another's: a reader keeps one of them.
// Distinct paths keep distinct names unless the conversion changed one, so the names are
// compared only then.
std::expected<void, std::string> check_names(const std::string& dir, const std::vector<Found>& files) {
    bool converted = false;
    for (const Found& f : files) {
        const std::string name = entry_name(f.rel);
        if (!extracts_in_place(name))
            return Fail("packing " + name +
                        ": the name would be absolute, end in \"/\" or hold a \".\" or \"..\" component in the archive");
        converted = converted || name != f.rel;
    }
    if (!converted) return {};
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const Found& f : files) names.push_back(entry_name(f.rel));
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(names.size());
    const auto path = [&](std::size_t i) { return *dir_entry_path(dir, files[i].rel); };
    for (std::size_t i = 0; i < names.size(); ++i)
        if (const auto [at, fresh] = first.emplace(names[i], i); !fresh)
            return Fail(path(at->second) + " and " + path(i) + " would both be packed as " + names[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
            if (const auto at = first.find(name.substr(0, slash)); at != first.end())
                return Fail(path(at->second) + " and " + path(i) + " cannot both be packed: " +
                            std::string(name.substr(0, slash)) + " would be a file and a directory in the archive");
    }
    return {};
}

std::expected<SiteLayer, std::string> pack(const std::string& dir, const PackOptions& options) {
    auto tree = walk(dir, options);
    if (!tree) return Fail(tree.error());
    std::vector<Found>& files = tree->files;
    if (files.empty()) return Fail(dir + " contains no files — nothing to deploy");
    std::sort(files.begin(), files.end(), path_less);
    if (auto checked = check_names(dir, files); !checked) return Fail(checked.error());

    SiteLayer layer;
    // The compressed layer rarely exceeds the archive: reserving that much address space up
    // front spares a reallocation that would hold two copies at once. Untouched pages cost nothing.
    std::uint64_t estimate = 2 * kBlock;
    for (const Found& f : files)
        estimate += kBlock + padded(f.size) + (f.rel.size() > kNameField ? kBlock + padded(f.rel.size() + 1) : 0);
    try {
        layer.bytes.reserve(ZSTD_compressBound(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, SIZE_MAX / 2))));
    } catch (const std::exception&) {
        // Only a hint: the layer grows as it must.
    }

    DirChain chain(*tree, options);
    LayerWriter w(layer.bytes);
    if (auto r = w.start(); !r) return Fail(r.error());
    for (const Found& f : files) {
        const std::string full = *dir_entry_path(dir, f.rel);
        auto dir_fd = chain.open(f.dir);
        if (!dir_fd) return Fail(dir_fd.error());
        auto size = pack_file(w, *tree, *dir_fd, full, f, entry_name(f.rel), options);
        if (!size) return Fail(size.error());
        layer.total_bytes += *size;
        ++layer.files;
    }
    if (auto r = w.zeros(2 * kBlock); !r) return Fail(r.error());
    auto digest = w.finish();
    if (!digest) return Fail(digest.error());
    layer.size = layer.bytes.size();
    layer.digest = std::move(*digest);
    return layer;
}

}  // namespace

std::optional<std::string> dir_entry_path(const std::string& dir, const ListedEntry& entry) {
    if (!entry) return std::nullopt;
    if (!dir.empty() && dir.back() == '/') return dir + *entry;
    return dir + "/" + *entry;
}

std::expected<SiteLayer, std::string> pack_dir(const std::string& dir) { return pack_dir(dir, PackOptions{}); }

std::expected<SiteLayer, std::string> pack_dir(const std::string& dir, const PackOptions& options) {
    try {
        return pack(dir, options);
    } catch (const std::bad_alloc&) {
        return Fail("packing " + dir + ": out of memory");
    }
}

}  // namespace quarn::oci
