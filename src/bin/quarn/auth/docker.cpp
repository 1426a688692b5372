// auth docker: the registry credential helper entered in the Docker client's config.
#include "auth/auth.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "json.hpp"
#include "platform.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {

// Joins the home directory with .docker/config.json. Without a home directory the result is empty:
// run_docker then fails with kNoHomeMessage, and read_docker_config returns null.
std::optional<std::string> docker_config_path() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return (std::filesystem::path(*home) / ".docker" / "config.json").string();
}

// Both sides of every comparison in helper_serves pass through this function, so docker's address
// and the config's keys match regardless of letter case, scheme or trailing path. For example, "
// Reg.Example:5000/v2?x " becomes "reg.example:5000".
std::string registry_host_key(std::string_view address) {
    std::string_view host = trim_ws(address);
    // A scheme counts only at the very start, followed by "//": a "://" anywhere later is part
    // of the authority or path.
    if (const auto n = scheme_length(host); n > 0 && host.substr(n).starts_with("://")) host.remove_prefix(n + 3);
    // ':' is not a stop character, so the port stays in the key, and the same host on two ports
    // gives two keys. Without any of "/?#", find_first_of returns npos and the whole remaining
    // text is kept.
    host = host.substr(0, host.find_first_of("/?#"));
    return ascii_lower(host);
}

namespace {

// A host (a name of letters, digits, dots and hyphens, or an IPv6 address in brackets) with an
// optional ":port" of digits: anything else names no registry, whatever docker's config maps
// it to.
bool is_host_and_port(std::string_view key) {
    // Rejects a key that split_authority marks as not well formed, one with userinfo (such as
    // "user@host"), and one whose port is empty (a trailing "host:") or holds anything but digits.
    const Authority a = split_authority(key);
    if (!a.well_formed || a.userinfo || (a.port && (a.port->empty() || !std::ranges::all_of(*a.port, is_digit))))
        return false;
    const std::string_view name = host_name(a.host);
    // The key arrives already lower-cased by registry_host_key, so only lower-case letters need to
    // be allowed. A bracketed host may hold only hex digits, colons and dots. An empty name is
    // refused below.
    const std::string_view allowed = a.host.starts_with('[') ? "0123456789abcdef:." : "abcdefghijklmnopqrstuvwxyz0123456789.-";
    return !name.empty() && name.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

// The platform registry is served even when config.json has no credHelpers entry for it. Any other
// host needs an entry whose value is exactly the string "quarn"; entries with other helpers, or
// with non-string values, are skipped.
bool helper_serves(std::string_view address, const JsonValue& config) {
    const std::string key = registry_host_key(address);
    if (!is_host_and_port(key)) return false;
    if (key == registry_host_key(kRegistryHost)) return true;
    const JsonValue* helpers = member_at(config, "/credHelpers");
    if (helpers == nullptr || !helpers->is_object()) return false;
    for (const auto& [host, helper] : helpers->items()) {
        const std::string* name = string_at(helper, "");
        if (name != nullptr && *name == "quarn" && registry_host_key(host) == key) return true;
    }
    return false;
}

// Entries for other registries are kept. An existing entry for `registry` is overwritten, whatever
// helper it named.
JsonValue with_cred_helper(JsonValue config, const std::string& registry) {
    if (const JsonValue* helpers = member_at(config, "/credHelpers"); helpers == nullptr || !helpers->is_object())
        config["credHelpers"] = JsonValue::object();
    config["credHelpers"][registry] = "quarn";
    return config;
}

std::string docker_config_text(const JsonValue& config) {
    return config.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

// The round-trip check runs before parsing, so a file that parses but would come back altered is
// refused. For a missing file the caller passes "{}", which yields an object holding only
// credHelpers with this registry.
std::expected<std::string, std::string> merged_docker_config(std::string_view text, const std::string& registry) {
    if (auto problem = json_round_trip_problem(text))
        return std::unexpected("cannot be written back as it is (" + *problem + "); fix it and run again");
    JsonValue doc = parse_json(text);
    if (doc.is_discarded()) return std::unexpected("is not valid JSON; fix or remove it and run again");
    if (!doc.is_object()) return std::unexpected("is not a JSON object; fix or remove it and run again");
    return docker_config_text(with_cred_helper(std::move(doc), registry));
}

// Order: make ~/.docker, take its lock, read the current file, merge, and replace it atomically.
// Only then is the shim link made. Any failure up to the write returns an error with the file
// untouched.
CliResult run_docker(const Globals&, const auth_cmd::Docker& verb, const OutputContext& ctx) {
    const std::string& registry = verb.registry;
    namespace fs = std::filesystem;
    const auto config_file = docker_config_path();
    if (!config_file) return cli_error(ErrorKind::Failure, kNoHomeMessage);
    const fs::path config_path(*config_file);
    const std::string shown_config = utf8_lossy(config_path.string());

    std::error_code ec;
    // create_directories reports no error when the directory already exists.
    fs::create_directories(config_path.parent_path(), ec);
    if (ec) return cli_error(ErrorKind::Failure, "cannot create ~/.docker: " + ec.message());

    // Held from the read to the rename: concurrent runs would otherwise drop each other's entries.
    const auto lock = DirectoryLock::acquire(config_path.parent_path().string());
    if (!lock) return cli_error(ErrorKind::Failure, "cannot lock ~/.docker: " + lock.error());

    // Read the existing file; anything we cannot understand is left exactly as it is.
    std::string existing = "{}";
    // lstat tests whether the entry exists without following a symlink. When it does exist,
    // realpath resolves the link so the rewrite replaces the file it points to, not the link
    // itself. A new file gets mode 0600; an existing one keeps the mode read_file reports.
    std::string target = config_path.string();
    unsigned mode = 0600;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved == nullptr)
            return cli_error(ErrorKind::Failure, "cannot read " + shown_config + ": " + std::strerror(errno));
        target = resolved;
        std::free(resolved);
        auto text = read_file(target, &mode);
        if (!text) return cli_error(ErrorKind::Failure, "cannot read " + shown_config + ": " + text.error());
        existing = std::move(*text);
    } else if (errno != ENOENT) {
        return cli_error(ErrorKind::Failure, "cannot read " + shown_config + ": " + std::strerror(errno));
    }

    auto merged = merged_docker_config(existing, registry);
    if (!merged) return cli_error(ErrorKind::Failure, shown_config + " " + merged.error());
    if (auto w = replace_file_atomically(target, *merged, mode); !w)
        return cli_error(ErrorKind::Failure, "cannot write " + shown_config + ": " + w.error());

    // The helper link beside the executable; a failure here is reported, not fatal.
    std::optional<std::string> link_error;
    std::string link_path;
    if (const auto exe = platform::self_exe_path(); !exe) {
        link_error = "cannot locate the quarn binary: " + exe.error();
    } else {
        const fs::path exe_path(*exe);
        const fs::path dir = exe_path.parent_path();
        if (dir.empty()) {
            link_error = "cannot locate the quarn binary directory";
        } else {
            // The link holds only the executable's file name, a relative target that resolves in
            // the same directory. Whatever already sits at the link path is unlinked first,
            // because symlink fails on an existing path. An unlink failure is not reported on its
            // own; it surfaces as symlink's error.
            const fs::path link = dir / "docker-credential-quarn";
            link_path = link.string();
            struct stat lst {};
            if (::lstat(link_path.c_str(), &lst) == 0) (void)::unlink(link_path.c_str());
            const std::string name = exe_path.has_filename() ? exe_path.filename().string() : "quarn";
            if (::symlink(name.c_str(), link_path.c_str()) != 0) link_error = std::strerror(errno);
        }
    }

    // Both branches report success. A shim failure only changes the message, and in machine output
    // it sets "shim" to null.
    if (!link_error) {
        const std::string shown_link = utf8_lossy(link_path);
        print_human(ctx, "✓ Configured docker/podman to use the quarn credential helper for " +
                             escape_controls(registry) + ".\n  helper: " + escape_controls(shown_link));
        emit_ok(ctx, {{"config", shown_config}, {"helper", "quarn"}, {"registry", registry}, {"shim", shown_link}});
    } else {
        print_human(ctx, "✓ Configured credHelpers for " + escape_controls(registry) +
                             ", but could not create the docker-credential-quarn shim (" + escape_controls(*link_error) +
                             ").\n  Create it by hand next to quarn: ln -s quarn docker-credential-quarn");
        emit_ok(ctx, {{"config", shown_config}, {"helper", "quarn"}, {"registry", registry}, {"shim", nullptr}});
    }
    return {};
}

}  // namespace quarn
