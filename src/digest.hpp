// SHA-256 content digests in the "sha256:<hex>" form that registries name blobs by.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `bytes`; always 71 characters.
std::string sha256_digest(std::string_view bytes);

}  // namespace quarn
