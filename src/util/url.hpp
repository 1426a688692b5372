// Percent-encoding of URL parts and the decoding of query values.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string urlencode(std::string_view text);

// A query-string value: "+" is a space, valid %XX escapes decoded, invalid UTF-8 → U+FFFD.
std::string urldecode(std::string_view text);
// The bytes of a URL part: valid %XX escapes decoded, everything else as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarn
