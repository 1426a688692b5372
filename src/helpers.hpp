// Small shared helpers: home directory, clock, JWT expiry, URL encoding, hex,
// UTF-8 checks and repair, control-character escapes, Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// What an environment variable must be to count as given; one that is not counts as unset.
struct EnvRule {
    bool nonempty = false;
    bool utf8 = false;
};
// The value of an environment variable that is set and follows `rule`.
std::optional<std::string> env_var(const char* name, EnvRule rule = {});

// HOME, else USERPROFILE (each when non-empty), else HOMEDRIVE+HOMEPATH when both are set.
std::optional<std::string> home_dir();

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_secs();

// The `exp` claim of a JWT (second segment, strict base64url without padding).
std::optional<std::int64_t> jwt_exp(std::string_view token);

// Strict base64url (RFC 4648 §5) without padding; absent on any deviation.
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string urlencode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

// One step of UTF-8 decoding at the start of `text`, which is not empty: the scalar
// value and the bytes it took; for ill-formed input no value and the length of the
// maximal subpart (the longest prefix of a well-formed sequence, at least one byte),
// which a lossy reading turns into one U+FFFD.
struct Utf8Char {
    std::optional<char32_t> cp;
    std::size_t len;
};
Utf8Char decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Length in bytes of the longest well-formed UTF-8 prefix of `text`.
std::size_t utf8_valid_prefix(std::string_view text);
// Each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// Text from outside made safe to write into a human line: every control character but tab
// and every byte of invalid UTF-8 becomes a visible escape, so it can neither drive a
// terminal nor break the line (a tab does neither). CR and LF are written \r and \n; the
// other C0 characters, DEL and invalid bytes \xNN; C1 characters \u00NN (lower-case hex). With
// `keep_line_ends`, LF stays a line end: for a text of our own whose lines are meant.
std::string escape_controls(std::string_view text, bool keep_line_ends = false);

// Unicode White_Space at the start and end removed.
std::string_view trim_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);
bool is_blank(std::string_view text);

// Writes all of `data` to `fd`, retrying on EINTR; 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// What read_file and write_file_in_place answer for a FIFO, device or directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// What read_file answers for a file of more than its `max_bytes`.
inline constexpr const char* kFileTooLarge = "file too large";

// The whole content of a regular file, and its permission bits when `mode` is given; the
// error is the system's text, kNotRegularFile, or kFileTooLarge once more than `max_bytes`
// are there (no more than that is ever read). Never waits on a FIFO.
std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode = nullptr,
                                                  std::size_t max_bytes = SIZE_MAX);

// The message for a missing home directory.
inline constexpr const char* kNoHomeMessage =
    "could not determine home directory (set HOME on Unix or USERPROFILE on Windows)";

// The message for a command that needs credentials and finds none.
inline constexpr const char* kNotLoggedInMessage = "not logged in — run `quarn auth login` or set QUARN_API_TOKEN";

// Creates or truncates `path` (new files get `mode`) and writes all of `data`; the error is
// errno's text, or kNotRegularFile (a FIFO is neither waited on nor written).
std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quarn
