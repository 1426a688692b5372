// Small shared helpers: home directory, clock, JWT expiry, URL encoding, hex,
// UTF-8 checks and repair, control-character escapes, Unicode white space.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// HOME, else USERPROFILE (each when non-empty), else HOMEDRIVE+HOMEPATH when both are set.
std::optional<std::string> home_dir();

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_secs();

// The `exp` claim of a JWT (second segment, strict base64url without padding).
std::optional<std::int64_t> jwt_exp(std::string_view token);

// Strict base64url (RFC 4648 §5) without padding; absent on any deviation.
std::optional<std::string> base64url_decode(std::string_view text);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string urlencode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

bool is_valid_utf8(std::string_view text);
// Each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// Text from outside made safe to write into a human line: every control character and
// every byte of invalid UTF-8 becomes a visible escape, so it can neither drive a terminal
// nor break the line. Tab, CR and LF are written \t, \r and \n; the other C0 characters,
// DEL and invalid bytes \xNN; C1 characters \u00NN (lower-case hex). With
// `keep_line_ends`, LF stays a line end: for a text of our own whose lines are meant.
std::string escape_controls(std::string_view text, bool keep_line_ends = false);

// Unicode White_Space at the start and end removed.
std::string_view trim_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);
bool is_blank(std::string_view text);

// Writes all of `data` to `fd`, retrying on EINTR; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// The whole content of a regular file, and its permission bits when `mode` is given;
// the error is the system's text.
std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode = nullptr);

// The message for a missing home directory.
inline constexpr const char* kNoHomeMessage =
    "could not determine home directory (set HOME on Unix or USERPROFILE on Windows)";

// Creates or truncates `path` (new files get `mode`) and writes all of `data`; the error is errno's text.
std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quarn
