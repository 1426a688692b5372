#include "oci/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "util/utf8.hpp"

namespace quarn::oci {
namespace {

using Fail = std::unexpected<std::string>;

std::string sys_error(int err) { return std::strerror(err); }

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

// How many places one directory may be reached at through symbolic links. Links may put a
// directory at several places, and each is packed, but a few links per level must not make the
// walk exponential.
constexpr unsigned kMaxLinkedPlaces = 32;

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

}  // namespace

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<int, std::string> DirChain::open(std::size_t dir) {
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

bool path_less(const Found& a, const Found& b) {
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.rel.begin(), a.rel.end(), b.rel.begin(), b.rel.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
}

std::expected<OpenedFile, std::string> open_found(const Tree& tree, int dir_fd, const std::string& full,
                                                  const Found& f, const std::string& name,
                                                  const PackOptions& options) {
    if (options.before_open) options.before_open(full);
    if (f.via_link && !still_leads_to(dir_fd, f.rel.substr(f.name_at), f.dev, f.ino))
        return Fail("packing " + name + ": the file was replaced while packing");
    // Non-blocking, so that whatever replaced a listed file cannot stall the open.
    auto opened = f.via_link ? open_below(tree.root.get(), tree.routes[f.route], O_RDONLY | O_NONBLOCK)
                             : open_at(dir_fd, f.rel.substr(f.name_at), O_RDONLY | O_NONBLOCK);
    if (!opened && !replaced(opened.error())) return Fail("open " + full + ": " + sys_error(opened.error()));
    if (!opened) return Fail("packing " + name + ": the file was replaced while packing");
    OpenedFile file{std::move(*opened)};
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return Fail("stat " + full + ": " + sys_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino)
        return Fail("packing " + name + ": the file was replaced while packing");
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::string entry_name(std::string_view rel) {
    std::string name = utf8_lossy(rel);
    std::replace(name.begin(), name.end(), '\\', '/');
    name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '/' && b == '/'; }), name.end());
    return name;
}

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

std::optional<std::string> dir_entry_path(const std::string& dir, const ListedEntry& entry) {
    if (!entry) return std::nullopt;
    if (!dir.empty() && dir.back() == '/') return dir + *entry;
    return dir + "/" + *entry;
}

}  // namespace quarn::oci
