// SHA-256 content digests in the "sha256:<hex>" form that registries name blobs by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `bytes`; always 71 characters.
std::string sha256_digest(std::string_view bytes);
// The same by the portable rounds whatever the CPU offers, for the tests to compare against.
std::string sha256_digest_portable(std::string_view bytes);

// The same digest over bytes that arrive in pieces.
class Sha256 {
public:
    Sha256();

    void update(std::string_view bytes);
    // The digest of everything given so far, in sha256_digest's form; call once.
    std::string digest();

private:
    struct Portable {};
    explicit Sha256(Portable);
    friend std::string sha256_digest_portable(std::string_view bytes);

    void (*compress_)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> block_{};
    std::size_t buffered_ = 0;  // bytes of block_ in use
    std::uint64_t length_ = 0;  // bytes given so far
};

}  // namespace quarn
