// The composition of packing: the walk's files (walk.*), in archive order and with their names
// checked, written by the tar writer (tar.*) into the compression pipeline (compress.*).
#include "oci/pack.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "oci/compress.hpp"
#include "oci/tar.hpp"
#include "oci/walk.hpp"

namespace quarn::oci {
namespace {

using Fail = std::unexpected<std::string>;

// The tar stream handed to the compressor as it is written.
class CompressingSink final : public TarSink {
public:
    explicit CompressingSink(LayerCompressor& compressor) : compressor_(compressor) {}
    std::expected<void, std::string> put(std::string_view bytes) override { return compressor_.put(bytes); }
    std::expected<std::span<char>, std::string> room() override { return compressor_.room(); }
    std::expected<void, std::string> commit(std::size_t n) override { return compressor_.commit(n); }

private:
    LayerCompressor& compressor_;
};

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
    std::uint64_t estimate = kTarEndBytes;
    for (const Found& f : files) estimate += tar_entry_bytes(f.rel.size(), f.size);
    try {
        layer.bytes.reserve(compressed_bound(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, SIZE_MAX / 2))));
    } catch (const std::exception&) {
        // Only a hint: the layer grows as it must.
    }

    DirChain chain(*tree, options);
    LayerCompressor compressor(layer.bytes);
    CompressingSink sink(compressor);
    if (auto r = compressor.start(); !r) return Fail(r.error());
    for (const Found& f : files) {
        const std::string full = *dir_entry_path(dir, f.rel);
        auto dir_fd = chain.open(f.dir);
        if (!dir_fd) return Fail(dir_fd.error());
        const std::string name = entry_name(f.rel);
        auto file = open_found(*tree, *dir_fd, full, f, name, options);
        if (!file) return Fail(file.error());
        if (auto r = tar_file(sink, name, file->fd.get(), file->size); !r) return Fail(r.error());
        layer.total_bytes += file->size;
        ++layer.files;
    }
    if (auto r = tar_end(sink); !r) return Fail(r.error());
    auto digest = compressor.finish();
    if (!digest) return Fail(digest.error());
    layer.size = layer.bytes.size();
    layer.digest = std::move(*digest);
    return layer;
}

}  // namespace

std::expected<SiteLayer, std::string> pack_dir(const std::string& dir) { return pack_dir(dir, PackOptions{}); }

std::expected<SiteLayer, std::string> pack_dir(const std::string& dir, const PackOptions& options) {
    try {
        return pack(dir, options);
    } catch (const std::bad_alloc&) {
        return Fail("packing " + dir + ": out of memory");
    }
}

}  // namespace quarn::oci
