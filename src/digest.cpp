// SHA-256 (FIPS 180-4) of our own: a cryptographic library linked in for it, statically or
// not, would cost every command the relocation of its tables at start-up. The CPU's SHA instructions are used
// where present (x86 SHA extensions, Armv8 SHA-2), chosen once at run time; the portable
// rounds are the fallback and the reference.
#include "digest.hpp"

#include <cstring>

#include "platform.hpp"
#include "util/text.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARN_SHA_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
// The SHA-256 instructions for one function while the build targets plain Armv8: GCC's
// arm_neon.h declares them under "+crypto", clang's (from 16) under "sha2"; an older clang
// declares them only when the whole build has them.
#if defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO)
#define QUARN_SHA_ARM
#elif defined(__clang__) && __clang_major__ >= 16
// Only compress_arm gets the target attribute, so the rest of the file stays plain Armv8. When no
// branch matches, the macro stays undefined and accelerated() returns nullptr, leaving
// compress_portable for every call.
#define QUARN_SHA_ARM __attribute__((target("sha2")))
#elif !defined(__clang__)
#define QUARN_SHA_ARM __attribute__((target("+crypto")))
#endif
#endif

namespace quarn {
namespace {

// kRound[i] is added in round i of compress_portable, and the vector versions load the constants
// four at a time from kRound + 4 * g, so all 64 must stay in round order.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Compress = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);

// Valid only for n from 1 to 31, since shifting a 32-bit value by 32 is undefined; the calls here
// pass 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

// Hashes `blocks` whole 64-byte blocks into `state`, each block starting from the previous result;
// partial blocks and padding are left to Sha256.
void compress_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Feed-forward: the block's result is added onto the state it started from, wrapping
        // modulo 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(QUARN_SHA_X86)

// The SHA extensions keep the state as ABEF and CDGH and take two rounds per instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_x86(std::uint32_t* state, const unsigned char* data,
                                                                 std::size_t blocks) {
    // Used with _mm_shuffle_epi8 so that each four-byte group of the block is read big-endian, as
    // load_be32 does.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // These shuffles regroup the a..h memory layout into the ABEF and CDGH registers the
    // instructions take. The mirror shuffles after the loop undo it, so `state` keeps the layout
    // compress_portable uses.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        // Each of the sixteen steps covers four words and four rounds. w is a ring of four
        // vectors, so w[g % 4] still holds step g - 4's words when step g overwrites it.
        for (int g = 0; g < 16; ++g) {
            __m128i& m = w[g % 4];
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                const __m128i t7 = _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4);
                // At step g, w[(g + 3) % 4] holds step g - 1, w[(g + 2) % 4] step g - 2 and w[(g +
                // 1) % 4] step g - 3. msg1 adds s0 of the following words onto the oldest group,
                // and t7 supplies W[t-7] by shifting across the last two groups. msg2 then adds s1
                // from the newest group.
                m = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m, w[(g + 1) % 4]), t7), w[(g + 3) % 4]);
            }
            __m128i wk = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // Each rnds2 runs two rounds on the low two lanes of wk. It returns the new ABEF while
            // the old ABEF becomes CDGH, so results go alternately to cdgh and abef. The 0x0E
            // shuffle moves the upper two lanes down for the second pair of rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// The x86 path is taken only when the CPU reports the SHA extensions; nullptr sends
// compress_function to the portable rounds.
Compress accelerated() { return platform::cpu_features().x86_sha ? compress_x86 : nullptr; }

#elif defined(QUARN_SHA_ARM)

QUARN_SHA_ARM void compress_arm(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    // The Arm instructions take a..d and e..h directly, so, unlike x86, no regrouping is needed
    // before or after the loop.
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; blocks > 0; --blocks, data += 64) {
        const uint32x4_t abcd_before = abcd;
        const uint32x4_t efgh_before = efgh;
        uint32x4_t w[4];
        for (int g = 0; g < 16; ++g) {
            uint32x4_t& m = w[g % 4];
            if (g < 4) {
                m = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * g)));
            } else {
                m = vsha256su1q_u32(vsha256su0q_u32(m, w[(g + 1) % 4]), w[(g + 2) % 4], w[(g + 3) % 4]);
            }
            const uint32x4_t wk = vaddq_u32(m, vld1q_u32(kRound + 4 * g));
            // vsha256h2q needs a..d from before this step's four rounds, so that value is saved
            // before abcd is overwritten.
            const uint32x4_t abcd_in = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, abcd_in, wk);
        }
        abcd = vaddq_u32(abcd, abcd_before);
        efgh = vaddq_u32(efgh, efgh_before);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

Compress accelerated() { return platform::cpu_features().arm_sha2 ? compress_arm : nullptr; }

#else

Compress accelerated() { return nullptr; }

#endif

// The choice is made once, on the first call, in a function-local static, whose initialization C++
// runs once even with concurrent callers; later calls just return the cached pointer.
Compress compress_function() {
    static const Compress chosen = [] {
        const Compress fast = accelerated();
        return fast ? fast : compress_portable;
    }();
    return chosen;
}

}  // namespace

Sha256::Sha256() : compress_(compress_function()), state_(kInitial) {}

// Forces the portable rounds, so sha256_digest_portable can be compared with whichever path the
// CPU selects.
Sha256::Sha256(Portable) : compress_(compress_portable), state_(kInitial) {}

// Completes any partly buffered block first, then hashes whole blocks straight from the input and
// buffers only the rest. For example, with 60 bytes buffered and 70 given: 4 bytes finish the
// block, one 64-byte block goes directly to compress_, and 2 bytes stay buffered.
void Sha256::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    if (buffered_ > 0) {
        const std::size_t take = std::min(n, block_.size() - buffered_);
        std::memcpy(block_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < block_.size()) return;
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    if (n >= 64) {
        compress_(state_.data(), p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    if (n > 0) {
        std::memcpy(block_.data(), p, n);
        buffered_ = n;
    }
}

std::string Sha256::digest() {
    // The bit count is taken before the padding goes through update, which adds those bytes to
    // length_ as well.
    const std::uint64_t bits = length_ * 8;
    // The 0x80 byte is the single 1 bit after the message, and the zeros that follow are the
    // padding. The largest tail, with 56 bytes buffered, is 64 + 8 = 72 bytes.
    unsigned char tail[72] = {0x80};
    // Pads to 56 bytes past a block boundary, then the length in bits, big-endian.
    const std::size_t pad = (buffered_ < 56 ? 56 : 120) - buffered_;
    // With 10 bytes buffered, pad is 46, and 10 + 46 + 8 fills exactly one block. With 60
    // buffered, pad is 60, and the 128 bytes end on a second block boundary, so buffered_ is 0
    // afterwards.
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
    unsigned char md[32];
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) md[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    }
    return "sha256:" + hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string sha256_digest(std::string_view bytes) {
    Sha256 s;
    s.update(bytes);
    return s.digest();
}

std::string sha256_digest_portable(std::string_view bytes) {
    Sha256 s{Sha256::Portable{}};
    s.update(bytes);
    return s.digest();
}

}  // namespace quarn
