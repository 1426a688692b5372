#include "helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "json.hpp"

namespace quarn {
namespace {

// One step of UTF-8 decoding at the start of `s`: the scalar value and the bytes it
// took, or, for ill-formed input, cp = -1 and the length of the maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte).
struct Decoded {
    std::int32_t cp;
    std::size_t len;
};

Decoded decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    std::int32_t cp;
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
        return {-1, 1};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return {-1, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {-1, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need};
}

bool is_white_space(std::int32_t cp) {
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

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::string> home_dir() {
    if (auto h = env_nonempty("HOME")) return h;
    if (auto h = env_nonempty("USERPROFILE")) return h;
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
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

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
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

std::string urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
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

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode_one(text);
        if (d.cp < 0) return false;
        text.remove_prefix(d.len);
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = decode_one(text);
        if (d.cp < 0) {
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
        const auto d = decode_one(text);
        if (d.cp < 0) {
            for (std::size_t i = 0; i < d.len; ++i) out += "\\x" + hex2(static_cast<unsigned char>(text[i]));
        } else if (d.cp == '\n') {
            out += keep_line_ends ? "\n" : "\\n";
        } else if (d.cp == '\r') {
            out += "\\r";
        } else if (d.cp == '\t') {
            out += "\\t";
        } else if (d.cp < 0x20 || d.cp == 0x7F) {
            out += "\\x" + hex2(static_cast<unsigned>(d.cp));
        } else if (d.cp >= 0x80 && d.cp <= 0x9F) {
            out += "\\u00" + hex2(static_cast<unsigned>(d.cp));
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
        const auto d = decode_one(text);
        n += d.cp < 0 ? d.len : 1;
        text.remove_prefix(d.len);
    }
    return n;
}

std::string_view trim_end_ws(std::string_view text) {
    // Forward scan: UTF-8 cannot be decoded reliably from the end of ill-formed text.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode_one(text.substr(pos));
        pos += d.len;
        if (!is_white_space(d.cp)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_ws(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode_one(text);
        if (!is_white_space(d.cp)) break;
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

std::expected<std::string, std::string> read_file(const std::string& path, unsigned* mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EISDIR;
    char buf[65536];
    while (err == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
    if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
    return text;
}

std::expected<void, std::string> write_file_in_place(const std::string& path, std::string_view data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const int err = write_all(fd, data);
    if (err != 0) {
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace quarn
