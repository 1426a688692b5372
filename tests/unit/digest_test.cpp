#include "digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarn::Sha256;
using quarn::sha256_digest;
using quarn::sha256_digest_portable;

namespace {

// Bytes with no period that lines up with the 64-byte block.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

}  // namespace

// Published vectors, and a digest computed by OpenSSL, for each implementation this CPU has.
TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {pattern(100003), "106cdb5441dbabe11f4b182c1e2ee49aedf3fe634328810cf92080098fe23803"},
    };
    for (const auto& c : cases) {
        const std::string want = std::string("sha256:") + c.hex;
        EXPECT_EQ(sha256_digest(c.input), want) << c.input.size() << " bytes";
        EXPECT_EQ(sha256_digest_portable(c.input), want) << c.input.size() << " bytes";
    }
}

// Every length around the padding boundaries, whole and in uneven pieces, agrees with the
// portable rounds (the CPU's instructions, where present, take the whole-block path).
TEST(Sha256, PiecesAndLengthsAgreeWithThePortableRounds) {
    const std::string data = pattern(600);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string_view input(data.data(), n);
        const std::string want = sha256_digest_portable(input);
        ASSERT_EQ(sha256_digest(input), want) << n << " bytes";
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 200u}) {
            Sha256 s;
            for (std::size_t at = 0; at < n; at += piece) s.update(input.substr(at, piece));
            ASSERT_EQ(s.digest(), want) << n << " bytes in pieces of " << piece;
        }
    }
}
