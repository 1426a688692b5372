#include "digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "helpers.hpp"

namespace quarn {

std::string sha256_digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 of the default provider cannot fail on valid arguments: a failure is a broken build.
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) std::abort();
    return "sha256:" + hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace quarn
