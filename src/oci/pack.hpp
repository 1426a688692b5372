// Static-site packing: a directory tree as one deterministic tar archive, compressed with zstd,
// that becomes the single layer of the site's artifact.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quarn::oci {

// The packed layer, owned by the caller.
struct SiteLayer {
    std::string bytes;             // one zstd stream holding the whole tar archive
    std::string digest;            // sha256_digest(bytes)
    std::uint64_t size = 0;        // bytes.size()
    std::uint64_t files = 0;       // files in the archive (long-name entries not counted)
    std::uint64_t total_bytes = 0; // sum of the file sizes written into the entry headers
};

// One entry as a directory listing reports it: its name, or the system's error text.
using ListedEntry = std::expected<std::string, std::string>;

// `dir` joined with the entry's name; nothing when the listing reported an error for the entry.
std::optional<std::string> dir_entry_path(const std::string& dir, const ListedEntry& entry);

// Packs every regular file under `dir` (a relative path is taken from the current directory).
// Writes nothing to disk; the error is a message text.
std::expected<SiteLayer, std::string> pack_dir(const std::string& dir);

// What a test may change about packing.
struct PackOptions {
    // Called with the path of each directory and file just before it is opened, so that a test
    // can change the tree between the walk's checks and the opens.
    std::function<void(const std::string& path)> before_open;
    // The most files the archive may hold; links can multiply a small tree.
    std::uint64_t max_entries = 1'000'000;
};
std::expected<SiteLayer, std::string> pack_dir(const std::string& dir, const PackOptions& options);

}  // namespace quarn::oci
