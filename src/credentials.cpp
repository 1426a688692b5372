/*
 * Stores the login as a small JSON file, decides when a session token needs refreshing, and
 * chooses the credentials and API base from the environment or the file. Every write goes through
 * with_locked_file, which creates the directory and holds a DirectoryLock across reading,
 * comparing and atomically replacing the file. That lock lets save_if_unchanged check that the
 * file still holds the caller's login before overwriting it. resolve prefers QUARN_API_TOKEN to
 * the file, and load turns every failure into an absent value.
 */
#include "credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "util/base64.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "net/http.hpp"

namespace quarn {
namespace {

// Order matters: it is the member order when writing and the position order for the array form.
constexpr std::array<const char*, 4> kFields = {"api_base", "account", "session_token", "refresh_token"};

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string_view trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

// Takes the token's second dot-separated part, base64url-decodes it and reads /exp from that JSON;
// the signature is not checked. Absent when there is no dot or the part does not decode.
std::optional<std::int64_t> jwt_exp(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view claims = token.substr(dot + 1);
    // Cuts at the next dot; with no further dot, everything after the first one is kept.
    claims = claims.substr(0, claims.find('.'));
    const auto bytes = base64url_decode(claims);
    if (!bytes) return std::nullopt;
    return int_at(parse_json(*bytes), "/exp");
}

bool session_needs_refresh(std::optional<std::int64_t> exp, std::uint64_t now) {
    if (!exp) return true;
    // A negative expiry cannot enter the unsigned comparison and counts as expired.
    if (*exp < 0) return true;
    // exp - now <= threshold, rearranged so nothing can overflow.
    const auto threshold = static_cast<std::uint64_t>(kRefreshThresholdSecs);
    // Here now + 120 would wrap, and any exp (at most INT64_MAX) is below now. Otherwise, with exp
    // 1000: now 881 gives 1000 <= 1001, so refresh; now 879 gives 999, so not.
    if (now > std::numeric_limits<std::uint64_t>::max() - threshold) return true;
    return static_cast<std::uint64_t>(*exp) <= now + threshold;
}

// Keys and values pass through dump_json, so quotes and control characters in tokens are escaped.
std::string credentials_to_text(const Credentials& creds) {
    const std::array<const std::string*, 4> values = {&creds.api_base, &creds.account, &creds.session_token,
                                                      &creds.refresh_token};
    std::string text = "{\n";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        text += "  ";
        text += dump_json(JsonValue(kFields[i]));
        text += ": ";
        text += dump_json(JsonValue(*values[i]));
        if (i + 1 < kFields.size()) text += ",";
        text += "\n";
    }
    text += "}";
    return text;
}

std::optional<Credentials> credentials_from_text(std::string_view text) {
    // The DOM keeps the last of duplicate keys, so they are caught while parsing.
    bool duplicate = false;
    std::set<std::string> seen;
    // At depth 1 it records each known key, and a repeat marks the text invalid; unknown keys may
    // repeat.
    JsonValue::parser_callback_t cb = [&](int depth, JsonValue::parse_event_t event, JsonValue& parsed) {
        const std::string* key = string_at(parsed, "");
        if (event == JsonValue::parse_event_t::key && depth == 1 && key != nullptr) {
            for (const char* f : kFields) {
                if (*key == f && !seen.insert(*key).second) duplicate = true;
            }
        }
        return true;
    };
    const JsonValue doc = parse_json(text, cb);
    // Only a syntax error discards the document, because the callback always returns true.
    if (doc.is_discarded() || duplicate) return std::nullopt;

    std::array<std::string, 4> values;
    // A missing or non-string field rejects the whole file.
    if (doc.is_object()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const std::string* v = string_at(doc, std::string("/") + kFields[i]);
            if (v == nullptr) return std::nullopt;
            values[i] = *v;
        }
    } else if (doc.is_array()) {
        if (doc.size() != kFields.size()) return std::nullopt;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const std::string* v = string_at(doc[i], "");
            if (v == nullptr) return std::nullopt;
            values[i] = *v;
        }
    } else {
        return std::nullopt;
    }
    return Credentials{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3])};
}

std::expected<std::string, std::string> Credentials::path() {
    const auto home = home_dir();
    if (!home) return std::unexpected(kNoHomeMessage);
    return (std::filesystem::path(*home) / ".config" / "quarn" / "credentials.json").string();
}

std::optional<Credentials> Credentials::load() {
    const auto p = path();
    if (!p) return std::nullopt;
    const auto text = read_file(*p);
    if (!text) return std::nullopt;
    return credentials_from_text(*text);
}

namespace {

// Runs `change` on the credentials file's path with its directory created and locked.
template <typename F>
auto with_locked_file(bool create_dir, F change) -> decltype(change(std::string())) {
    const auto p = Credentials::path();
    if (!p) return std::unexpected(p.error());
    const auto dir = std::filesystem::path(*p).parent_path();
    std::error_code ec;
    if (create_dir) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(ec.message());
    } else if (!std::filesystem::is_directory(dir, ec)) {
        return change(*p);  // nothing there to race for
    }
    // The lock is on the directory because the file itself is replaced by rename, and a lock on
    // the old file would not carry over.
    auto lock = DirectoryLock::acquire(dir.string());
    if (!lock) return std::unexpected(lock.error());
    return change(*p);
}

}  // namespace

std::expected<void, std::string> Credentials::save(const Credentials& creds) {
    return with_locked_file(true, [&](const std::string& p) {
        return replace_file_atomically(p, credentials_to_text(creds), 0600);
    });
}

std::expected<bool, std::string> Credentials::save_if_unchanged(const Credentials& current,
                                                                 const Credentials& updated) {
    return with_locked_file(true, [&](const std::string& p) -> std::expected<bool, std::string> {
        // Reloads under the lock and compares all four fields; a missing or unreadable file also
        // differs, so nothing is written.
        if (load() != current) return false;
        if (auto w = replace_file_atomically(p, credentials_to_text(updated), 0600); !w)
            return std::unexpected(w.error());
        return true;
    });
}

std::expected<void, std::string> Credentials::clear() {
    return with_locked_file(false, [](const std::string& p) -> std::expected<void, std::string> {
        // ENOENT counts as success, so clearing twice or before any login succeeds.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
        // A save that failed half-way may have left the session in a temporary file, or in the
        // fixed name older versions used.
        const std::string legacy = (std::filesystem::path(p).parent_path() / "credentials.tmp").string();
        if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
        return remove_temporary_files(p);
    });
}

// An --api value wins even when empty; a QUARN_API value that is not valid UTF-8 is skipped.
std::string chosen_api_base(std::optional<std::string_view> api_override) {
    std::string base;
    const char* env_base = std::getenv("QUARN_API");
    if (api_override) {
        base = *api_override;
    } else if (env_base != nullptr && is_valid_utf8(env_base)) {
        base = env_base;
    } else {
        base = kDefaultApiBase;
    }
    return std::string(trim_trailing_slashes(base));
}

std::optional<Credentials> Credentials::resolve(std::optional<std::string_view> api_override) {
    // A blank or non-UTF-8 key falls back to the saved login. The key is trimmed of whitespace,
    // and account and refresh token stay empty, which is what is_service_account checks.
    const char* key = std::getenv("QUARN_API_TOKEN");
    if (key != nullptr && is_valid_utf8(key) && !is_blank(key))
        return Credentials{chosen_api_base(api_override), "", std::string(trim_ws(key)), ""};
    return load();
}

}  // namespace quarn
