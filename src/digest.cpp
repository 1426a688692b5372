#include "digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "helpers.hpp"

// SHA-256 of the default provider cannot fail on valid arguments: a failure is a broken build.
namespace quarn {
namespace {

std::string as_digest(const unsigned char* md, unsigned len) {
    if (len != 32) std::abort();
    return "sha256:" + hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::string sha256_digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
    return as_digest(md, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_), md, &len) != 1) std::abort();
    return as_digest(md, len);
}

}  // namespace quarn
