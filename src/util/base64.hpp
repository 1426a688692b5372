// Base64: the standard alphabet with padding, and strict base64url without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Strict base64url (RFC 4648 §5) without padding; absent on any deviation.
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace quarn
