// The walk of a site folder for packing: every regular file under it, through the symbolic
// links that stay inside it, each checked so that what is opened later is what the walk saw;
// the names the files take in the archive, and the collisions between those names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oci/pack.hpp"

namespace quarn::oci {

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
    void close();
    int fd_ = -1;
};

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

// Lists every directory under `dir`: the places of the walk, and the regular files, unsorted.
std::expected<Tree, std::string> walk(const std::string& dir, const PackOptions& options);

// Paths compared component by component: '/' sorts below every byte a name can hold. The
// archive holds the files in this order.
bool path_less(const Found& a, const Found& b);

// The open descriptors of one directory of the walk and of those above it. Each is opened from
// its parent's descriptor, or from the site directory's by its route when it was reached
// through a link, and must be the directory that the listing checked: a directory swapped for
// a link or for another directory fails.
class DirChain {
public:
    DirChain(const Tree& tree, const PackOptions& options) : tree_(tree), options_(options) {}

    // The descriptor of directory `dir` of the walk, opened with those above it; the ones it
    // shares with the directory opened last are kept.
    std::expected<int, std::string> open(std::size_t dir);

private:
    const Tree& tree_;
    const PackOptions& options_;
    std::vector<std::pair<std::size_t, Fd>> open_;  // the site directory's is tree_.root
    std::vector<std::size_t> path_;
};

// A file of the walk opened for reading, and the size it has now.
struct OpenedFile {
    Fd fd;
    std::uint64_t size = 0;
};
// Opens the file `f` that the walk found (`full` as messages name it, `name` its entry name),
// from its directory's descriptor `dir_fd`, or by its route from the site directory's when it
// was reached through a link; fails when it is no longer the file the walk checked.
std::expected<OpenedFile, std::string> open_found(const Tree& tree, int dir_fd, const std::string& full,
                                                  const Found& f, const std::string& name,
                                                  const PackOptions& options);

// The archive name of a file: UTF-8 (invalid bytes replaced), backslashes as "/", and the empty
// components that a backslash beside a "/" makes collapsed, as a reader resolves them: files
// that a reader would extract to one path then share one name, which check_names refuses. A
// leading or trailing "/" stays for check_names to refuse.
std::string entry_name(std::string_view rel);

// Fails on a name that a reader would not extract in place, on two files that would become one
// entry and on a file whose name would be a directory of another's: a reader keeps one of them.
std::expected<void, std::string> check_names(const std::string& dir, const std::vector<Found>& files);

}  // namespace quarn::oci
