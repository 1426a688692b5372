// The compression pipeline of a packed layer: one zstd stream at level 9 into memory, with the
// SHA-256 digest of the compressed bytes taken as they come. zstd is confined to compress.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn::oci {

// Takes a byte stream as it is written and compresses it into `out`. Three stages run at once,
// as a shell pipeline would: the writer's thread reads into stage buffers, one thread
// compresses them, and one appends the compressed bytes to `out` and hashes them, so that
// reading, first-touching the layer's memory and hashing stay off the compressor's path. How
// the stream is cut into pieces does not change the compressed bytes.
class LayerCompressor {
public:
    explicit LayerCompressor(std::string& out);
    LayerCompressor(const LayerCompressor&) = delete;
    LayerCompressor& operator=(const LayerCompressor&) = delete;
    ~LayerCompressor();

    // Starts the threads; nothing may be written before.
    std::expected<void, std::string> start();
    std::expected<void, std::string> put(std::string_view bytes);
    // Free room at the end of the stage to read into; `commit` then takes what was filled.
    std::expected<std::span<char>, std::string> room();
    std::expected<void, std::string> commit(std::size_t n);
    // Ends the stream; the digest of the compressed bytes.
    std::expected<std::string, std::string> finish();

private:
    class Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
};

// The most bytes that compressing `n` bytes may take.
std::size_t compressed_bound(std::size_t n);

}  // namespace quarn::oci
