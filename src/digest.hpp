// SHA-256 content digests in the "sha256:<hex>" form that registries name blobs by.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `bytes`; always 71 characters.
std::string sha256_digest(std::string_view bytes);

// The same digest over bytes that arrive in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far, in sha256_digest's form; call once.
    std::string digest();

private:
    void* ctx_;  // OpenSSL's digest context, kept out of this header
};

}  // namespace quarn
