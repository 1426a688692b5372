// The tar writer of packed sites: each file as a ustar header (and a GNU long-name entry before
// it when its name needs one), its bytes and the padding to the 512-byte block, into a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarn::oci {

// Where the archive goes as it is written.
class TarSink {
public:
    virtual ~TarSink() = default;
    virtual std::expected<void, std::string> put(std::string_view bytes) = 0;
    // Free room to read a file's bytes into; `commit` then takes what was filled.
    virtual std::expected<std::span<char>, std::string> room() = 0;
    virtual std::expected<void, std::string> commit(std::size_t n) = 0;
};

// Appends the entry of the file `name` open at `fd`: exactly `size` bytes, the size its
// metadata reported; a file that grows or shrinks while it is read fails.
std::expected<void, std::string> tar_file(TarSink& sink, const std::string& name, int fd, std::uint64_t size);
// Appends the two zero blocks that end an archive.
std::expected<void, std::string> tar_end(TarSink& sink);

// The bytes that the entry of a file of `size` bytes takes with a name of `name_size` bytes,
// and those that end the archive.
std::uint64_t tar_entry_bytes(std::size_t name_size, std::uint64_t size);
inline constexpr std::uint64_t kTarEndBytes = 1024;

}  // namespace quarn::oci
