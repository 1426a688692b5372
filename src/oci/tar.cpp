/*
 * Writes a tar archive into a TarSink, one file at a time. Each entry gets a GNU long-name entry
 * first when its name passes 100 bytes, then a header, the file's bytes read straight into the
 * sink's room, and zero padding to a 512-byte block. tar_entry_bytes must count exactly what
 * tar_file writes, and tar_end closes the archive.
 */
#include "oci/tar.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quarn::oci {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
// The largest size that 11 octal digits hold.
constexpr std::uint64_t kMaxEntrySize = (std::uint64_t{1} << 33) - 1;

// Rounds up to whole blocks: 700 gives 1024, 0 gives 0.
std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// `width - 1` zero-padded octal digits and a NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    field[width - 1] = '\0';
    // Fills digits from the right, so a value too large for the field loses its high digits
    // without notice; kMaxEntrySize keeps sizes in range.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::array<char, kBlock> tar_header(std::string_view name, std::uint64_t size, char type, bool ids) {
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
    put_octal(&h[100], 8, 0644);
    // Only the long-name header sets owner and group; a file's header leaves those fields as zero
    // bytes.
    if (ids) {
        put_octal(&h[108], 8, 0);
        put_octal(&h[116], 8, 0);
    }
    put_octal(&h[124], 12, size);
    put_octal(&h[136], 12, 0);
    h[156] = type;
    // GNU magic "ustar " then " " and a NUL, the form that goes with 'L' entries.
    std::memcpy(&h[257], "ustar ", 6);
    std::memcpy(&h[263], " ", 2);
    // The checksum is summed with its own field as spaces, as tar readers recompute it.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_octal(&h[148], 8, sum);
    return h;
}

std::expected<void, std::string> zeros(TarSink& sink, std::size_t n) {
    static constexpr std::array<char, kBlock> kZero{};
    while (n > 0) {
        const std::size_t k = std::min(n, kZero.size());
        if (auto r = sink.put(std::string_view(kZero.data(), k)); !r) return r;
        n -= k;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> tar_file(TarSink& sink, const std::string& name, int fd, std::uint64_t size) {
    if (size > kMaxEntrySize) return Fail("packing " + name + ": a file of 8 GiB or more does not fit a tar header");

    if (name.size() > kNameField) {
        // The size counts the NUL written after the name.
        const auto h = tar_header("././@LongLink", name.size() + 1, 'L', true);
        if (auto r = sink.put(std::string_view(h.data(), h.size())); !r) return Fail(r.error());
        if (auto r = sink.put(std::string_view(name.c_str(), name.size() + 1)); !r) return Fail(r.error());
        if (auto r = zeros(sink, padded(name.size() + 1) - (name.size() + 1)); !r) return Fail(r.error());
    }
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut name never ends inside a
    // character.
    std::size_t cut = std::min(name.size(), kNameField);
    while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    const auto h = tar_header(std::string_view(name).substr(0, cut), size, '\0', false);
    if (auto r = sink.put(std::string_view(h.data(), h.size())); !r) return Fail(r.error());

    std::uint64_t left = size;
    for (;;) {
        auto room = sink.room();
        if (!room) return Fail(room.error());
        // One byte more than expected: a file that grew is noticed without another call.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room->size(), left + 1));
        const ssize_t n = ::read(fd, room->data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("packing " + name + ": " + std::strerror(errno));
        const auto got = static_cast<std::uint64_t>(n);
        if (got > left) return Fail("packing " + name + ": the file grew while it was read");
        if (got == 0 && left > 0) return Fail("packing " + name + ": the file shrank while it was read");
        if (auto r = sink.commit(static_cast<std::size_t>(got)); !r) return Fail(r.error());
        left -= got;
        // Size 10 with 4096 bytes of room: want 11, got 10, left 0, a short read, so it stops; a
        // full read asks again to see the end.
        if (left == 0 && (got == 0 || got < want)) break;
    }
    return zeros(sink, padded(size) - size);
}

std::expected<void, std::string> tar_end(TarSink& sink) { return zeros(sink, kTarEndBytes); }

std::uint64_t tar_entry_bytes(std::size_t name_size, std::uint64_t size) {
    // A 120-byte name and 700 bytes: 512 + 1024 + 512 + 512 = 2560.
    return kBlock + padded(size) + (name_size > kNameField ? kBlock + padded(name_size + 1) : 0);
}

}  // namespace quarn::oci
