/*
 * Shared text, encoding and file helpers. One UTF-8 decoding step, decode_utf8, underlies
 * validation, lossy repair, control escaping, length counting and white-space trimming; each of
 * these advances by the length it returns, so ill-formed bytes are consumed in maximal subparts.
 * base64url_decode feeds jwt_exp, which reads the claims segment through parse_json, while
 * base64_encode, urlencode and hex_lower are standalone encoders. The file functions open with
 * flags that cannot block on a FIFO and confirm with fstat that they hold a regular file before
 * reading or truncating it.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "json.hpp"

namespace quarn {
namespace {

// True for the code points listed plus the ranges tab to carriage return and U+2000 to U+200A;
// trim_ws and trim_end_ws strip exactly this set.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x2000 && cp <= 0x200A);
    }
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

// Reads s[0] unchecked, so s must not be empty. For the bytes E2 82 AC, cp goes 0x2, then (0x2 <<
// 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, with length 3.
Utf8Char decode_utf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 upward can start no sequence, so each is one invalid
        // byte.
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return {std::nullopt, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        // Only the second byte has narrowed bounds. E0 followed by 80 fails at i = 1, giving a
        // one-byte subpart; E2 82 at the end of the text fails at i = 2, giving length 2.
        if (b < l || b > h) return {std::nullopt, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need};
}

std::optional<std::string> env_var(const char* name, EnvRule rule) {
    const char* v = std::getenv(name);
    if (v == nullptr || (rule.nonempty && *v == '\0') || (rule.utf8 && !is_valid_utf8(v))) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    // An empty HOME or USERPROFILE falls through. HOMEDRIVE and HOMEPATH are joined as given, with
    // no emptiness or UTF-8 check.
    if (auto h = env_var("HOME", {.nonempty = true})) return h;
    if (auto h = env_var("USERPROFILE", {.nonempty = true})) return h;
    const char* drive = std::getenv("HOMEDRIVE");
    const char* path = std::getenv("HOMEPATH");
    if (drive != nullptr && path != nullptr) return std::string(drive) + path;
    return std::nullopt;
}

std::uint64_t now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A single character left over carries fewer than eight bits: never valid.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        // acc keeps shifting left and wraps, but only its low 12 bits are ever read, so the lost
        // high bits do not matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over after the last byte must be zero, so each byte string has a single
    // accepted encoding. "QQ" yields 0x41 with four zero bits left and is accepted; "QR" leaves a
    // 1 bit and is rejected.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Takes the text between the first and second dots, or up to the end when there is no second dot;
// the first and last segments are not read.
std::optional<std::int64_t> jwt_exp(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view claims = token.substr(dot + 1);
    claims = claims.substr(0, claims.find('.'));
    const auto bytes = base64url_decode(claims);
    if (!bytes) return std::nullopt;
    const auto doc = parse_json(*bytes);
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find("exp");
    if (it == doc.end()) return std::nullopt;
    // A signed integer is returned directly. An unsigned one is accepted only up to INT64_MAX, and
    // any other type, such as a fraction or a string, gives no value.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    // One or two bytes remain. For 'M' (0x4D), n = 0x4D0000 gives digits 19 and 16, so the output
    // is "TQ=="; two bytes give three digits and one '='.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so U+00E9 (C3 A9) becomes %C3%A9 and a space becomes %20.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::size_t utf8_valid_prefix(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // The 32 bytes are copied into four words, since memcpy imposes no alignment; they are all
        // ASCII exactly when no byte has its high bit set, which the mask tests at once.
        if (at + 32 <= text.size()) {
            std::uint64_t words[4];
            std::memcpy(words, text.data() + at, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {  // 32 ASCII bytes
                at += 32;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto d = decode_utf8(text.substr(at));
        if (!d.cp) break;
        at += d.len;
    }
    return at;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (!d.cp) {
            // U+FFFD in UTF-8. A truncated E2 82 followed by X gives one U+FFFD and then X,
            // because decode_utf8 reports the two bytes as one subpart.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
    return out;
}

std::string escape_controls(std::string_view text, bool keep_line_ends) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex2 = [](unsigned v) { return std::string{kHex[(v >> 4) & 0xF], kHex[v & 0xF]}; };
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        const char32_t cp = d.cp.value_or(0);
        if (!d.cp) {
            for (std::size_t i = 0; i < d.len; ++i) out += "\\x" + hex2(static_cast<unsigned char>(text[i]));
        } else if (cp == '\n') {
            out += keep_line_ends ? "\n" : "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
            out += "\\x" + hex2(static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += "\\u00" + hex2(static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        n += d.cp ? 1 : d.len;
        text.remove_prefix(d.len);
    }
    return n;
}

std::string_view trim_end_ws(std::string_view text) {
    // Forward scan: UTF-8 cannot be decoded reliably from the end of ill-formed text.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode_utf8(text.substr(pos));
        pos += d.len;
        // keep ends after the last sequence that is not white space; invalid bytes count as
        // non-space. So "a ", followed by FF, keeps all three bytes.
        if (!d.cp || !is_white_space(*d.cp)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_ws(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode_utf8(text);
        if (!d.cp || !is_white_space(*d.cp)) break;
        text.remove_prefix(d.len);
    }
    return trim_end_ws(text);
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode, std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer; on a regular file it changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string(kNotRegularFile));
    }
    // Checked before reading so that an oversized file is refused at once; the loop still enforces
    // the bound, because the size can change.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(std::string(kFileTooLarge));
    }
    std::string text;
    // The size known up front saves the copies of growing; a file that grows while read still
    // reads whole. Bounded, so that a huge sparse file is no huge reservation.
    if (st.st_size > 0 && st.st_size <= (1 << 30)) text.reserve(static_cast<std::size_t>(st.st_size));
    int err = 0;
    char buf[65536];
    // The size may change while the file is read: the bound holds for what is read.
    for (;;) {
        const std::size_t room = max_bytes - text.size();
        // With max_bytes 10 and a 10-byte file, the first read takes 10 and room drops to 0. The
        // one-byte read then returns 0, and the text is accepted; an eleventh byte would make the
        // size 11 and give kFileTooLarge.
        const ssize_t n = ::read(fd, buf, room == 0 ? 1 : std::min(sizeof buf, room));  // one byte tells "more"
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) break;
    }
    ::close(fd);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
    if (text.size() > max_bytes) return std::unexpected(std::string(kFileTooLarge));
    // Set only on success, from the fstat made at open; 07777 keeps the permission bits plus
    // setuid, setgid and sticky.
    if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return text;
}

std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode) {
    // O_NONBLOCK: opening a FIFO for writing fails (ENXIO) without a reader instead of waiting
    // for one. Nothing is truncated before the file is known to be a regular one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == ENXIO) return std::unexpected(std::string(kNotRegularFile));
        return std::unexpected(std::string(std::strerror(errno)));
    }
    auto fail = [fd](std::string why) -> std::expected<void, std::string> {
        ::close(fd);
        return std::unexpected(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
    if (::ftruncate(fd, 0) != 0) return fail(std::strerror(errno));
    if (const int err = write_all(fd, data); err != 0) return fail(std::strerror(err));
    // A failing close is reported too, as some file systems report write errors only then.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace quarn
