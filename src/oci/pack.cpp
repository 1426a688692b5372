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
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "helpers.hpp"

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

// A file found by the walk. `dev` and `ino` identify what the walk saw, so that a file swapped
// for another before it is opened is noticed.
struct Found {
    std::string rel;  // path below the site directory, as the file system spells it
    bool via_link = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;  // for the memory estimate only
};

// A directory of the walk, with its parent's index, to tell a cycle from a second visit.
struct WalkDir {
    std::string path;
    std::string rel;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t parent = 0;
};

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

// Lists every directory under `dir` and returns its regular files, unsorted.
std::expected<std::vector<Found>, std::string> walk(const std::string& dir) {
    struct stat root_st {};
    if (::stat(dir.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
        return Fail(dir + " is not a directory — set [static].dir to your build output");
    std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real_root) return Fail("reading " + dir + ": " + sys_error(errno));
    const std::string root = real_root.get();

    std::vector<Found> files;
    std::vector<WalkDir> dirs{{dir, "", root_st.st_dev, root_st.st_ino, SIZE_MAX}};
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        // Copies: `dirs` grows below.
        const std::string path = dirs[at].path;
        const std::string rel = dirs[at].rel;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!d) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            return Fail("reading " + path + ": " + sys_error(err));
        }
        const DirCloser guard{d};
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            // A listing that breaks off would silently leave files out of the site.
            if (!e && errno != 0) return Fail("reading " + path + ": " + sys_error(errno));
            if (!e) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const auto full = dir_entry_path(path, std::string(name));
            if (!full) continue;
            std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail("stat " + *full + ": " + sys_error(errno));
            const bool link = S_ISLNK(st.st_mode);
            if (link) {
                if (::fstatat(fd, e->d_name, &st, 0) != 0) return Fail("stat " + *full + ": " + sys_error(errno));
                std::unique_ptr<char, decltype(&std::free)> target(::realpath(full->c_str(), nullptr), &std::free);
                if (!target) return Fail("stat " + *full + ": " + sys_error(errno));
                if (!inside(root, target.get()))
                    return Fail(*full + " is a symbolic link that leads outside " + dir);
            }
            if (S_ISDIR(st.st_mode)) {
                for (std::size_t up = at; up != SIZE_MAX; up = dirs[up].parent)
                    if (dirs[up].dev == st.st_dev && dirs[up].ino == st.st_ino)
                        return Fail(*full + " leads back to " + dirs[up].path + ", which contains it");
                stack.push_back(dirs.size());
                dirs.push_back({*full, std::move(child_rel), st.st_dev, st.st_ino, at});
            } else if (S_ISREG(st.st_mode)) {
                files.push_back({std::move(child_rel), link, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)});
            } else {
                return Fail(*full + " is " + not_regular_kind(st.st_mode) + ", not a regular file");
            }
        }
    }
    return files;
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

// The archive name of a file: UTF-8 (invalid bytes replaced), backslashes as "/".
std::string entry_name(std::string_view rel) {
    std::string name = utf8_lossy(rel);
    std::replace(name.begin(), name.end(), '\\', '/');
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

    void compressor() {
        Piece chunk = free_chunks_.pop();
        chunk.len = 0;
        for (;;) {
            Piece stage = to_compress_.pop();
            if (stage.mark == Mark::abort) break;
            const bool end = stage.mark == Mark::end;
            ZSTD_inBuffer in{stage.buf.get(), stage.len, 0};
            while (!failed_.load(std::memory_order_relaxed)) {
                ZSTD_outBuffer o{chunk.buf.get(), kChunk, chunk.len};
                const std::size_t r = ZSTD_compressStream2(cctx_, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
                if (ZSTD_isError(r)) {
                    fail(std::string(end ? "zstd finish: " : "zstd write: ") + ZSTD_getErrorName(r));
                    break;
                }
                chunk.len = o.pos;
                const bool done = end ? r == 0 : in.pos == in.size;
                if (chunk.len == kChunk || (done && chunk.len > 0)) {
                    to_sink_.push(std::move(chunk));
                    chunk = free_chunks_.pop();
                    chunk.len = 0;
                }
                if (done) break;
            }
            if (end) {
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

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends one file's entry: its long-name entry when needed, its header, exactly the size its
// metadata reported, and the padding.
std::expected<std::uint64_t, std::string> pack_file(LayerWriter& w, const std::string& full, const Found& f,
                                                    const std::string& name) {
    Fd file;
    // Non-blocking, so that whatever replaced a listed file cannot stall the open.
    file.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (f.via_link ? 0 : O_NOFOLLOW));
    if (file.fd < 0) return Fail("open " + full + ": " + sys_error(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Fail("stat " + full + ": " + sys_error(errno));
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
        const ssize_t n = ::read(file.fd, room->data(), want);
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

std::expected<SiteLayer, std::string> pack(const std::string& dir) {
    auto files = walk(dir);
    if (!files) return Fail(files.error());
    if (files->empty()) return Fail(dir + " contains no files — nothing to deploy");
    std::sort(files->begin(), files->end(), path_less);

    SiteLayer layer;
    // The compressed layer rarely exceeds the archive: reserving that much address space up
    // front spares a reallocation that would hold two copies at once. Untouched pages cost nothing.
    std::uint64_t estimate = 2 * kBlock;
    for (const Found& f : *files)
        estimate += kBlock + padded(f.size) + (f.rel.size() > kNameField ? kBlock + padded(f.rel.size() + 1) : 0);
    try {
        layer.bytes.reserve(ZSTD_compressBound(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, SIZE_MAX / 2))));
    } catch (const std::exception&) {
        // Only a hint: the layer grows as it must.
    }

    LayerWriter w(layer.bytes);
    if (auto r = w.start(); !r) return Fail(r.error());
    for (const Found& f : *files) {
        const std::string full = *dir_entry_path(dir, f.rel);
        const std::string name = entry_name(f.rel);
        if (!extracts_in_place(name))
            return Fail("packing " + name +
                        ": the name would be absolute, end in \"/\" or hold a \".\" or \"..\" component in the archive");
        auto size = pack_file(w, full, f, name);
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

std::expected<SiteLayer, std::string> pack_dir(const std::string& dir) {
    try {
        return pack(dir);
    } catch (const std::bad_alloc&) {
        return Fail("packing " + dir + ": out of memory");
    }
}

}  // namespace quarn::oci
