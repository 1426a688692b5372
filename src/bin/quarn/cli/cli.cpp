// The `cli` group: the skill document, the shell completions and the self-upgrade.
#include <filesystem>
#include <utility>

#include "args/completions.hpp"
#include "cli/skill_doc.hpp"
#include "handlers.hpp"
#include "net/http.hpp"
#include "platform.hpp"
#include "upgrade.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// In human mode the document is written with trailing whitespace trimmed and exactly one newline
// added; in JSON mode only the envelope is written, and its `bytes` counts the untrimmed document.
CliResult print_skill(const OutputContext& ctx) {
    std::string_view doc = skill_document();
    if (!ctx.json) {
        std::string text(trim_end_ws(doc));
        text.push_back('\n');
        out::write_stdout(text);
    }
    emit_ok(ctx, {{"action", "print"}, {"bytes", doc.size()}, {"name", "quarn"}});
    return {};
}

// `--dir` is used exactly as given. Without it the target is `.claude/skills/quarn` under the home
// directory, and a missing home is a Failure telling the user how to supply one.
CliResult install_skill(const std::optional<std::string>& dir_opt, const OutputContext& ctx) {
    std::filesystem::path dir;
    if (dir_opt) {
        dir = *dir_opt;
    } else {
        auto home = home_dir();
        if (!home)
            return cli_error(ErrorKind::Failure,
                             "cannot locate home dir — set HOME (or USERPROFILE on Windows) or pass --dir");
        dir = std::filesystem::path(*home) / ".claude" / "skills" / "quarn";
    }
    std::error_code ec;
    // An empty `--dir` value skips directory creation and leaves `ec` clear, so SKILL.md is then
    // written to a relative path in the current directory.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return cli_error(ErrorKind::Failure, "cannot create " + dir.string() + ": " + ec.message());
    std::string file = (dir / "SKILL.md").string();
    // Any existing SKILL.md is overwritten in place with mode 0644; the installed bytes are the
    // document untrimmed.
    if (auto w = write_file_in_place(file, skill_document(), 0644); !w)
        return cli_error(ErrorKind::Failure, "cannot write " + file + ": " + w.error());
    print_human(ctx, "quarn: installed Claude Code skill -> " + escape_controls(file));
    emit_ok(ctx, {{"action", "install"}, {"name", "quarn"}, {"path", file}});
    return {};
}

// The script is written and flushed before the envelope, so stdout holds the completion script
// first and the JSON line after it.
CliResult run_cli_completions(const Globals&, const cli_cmd::Completions& verb, const OutputContext& ctx) {
    const std::string& shell = verb.shell;
    static constexpr std::pair<std::string_view, std::string_view> kDisplay[] = {
        {"bash", "Bash"}, {"elvish", "Elvish"}, {"fish", "Fish"}, {"powershell", "PowerShell"}, {"zsh", "Zsh"}};
    args::CommandSpec tree = build_command_tree();
    out::write_stdout(args::generate_completions(tree, "quarn", shell));
    out::flush_stdout();
    // An unknown shell word is shown as given; a known one maps to its display name, e.g.
    // "powershell" becomes "PowerShell".
    std::string display = shell;
    for (auto [word, name] : kDisplay)
        if (word == shell) display = name;
    emit_ok(ctx, {{"shell", display}});
    return {};
}

// Appends a hint naming the directory that holds the executable and the one-line reinstall
// command; `lines` is set because the message now spans two lines.
CliError replace_failed_error(const std::string& error, const std::string& executable) {
    const std::string dir = std::filesystem::path(executable).parent_path().string();
    CliError err{error + "\n  If " + dir + " is not writable by you, re-run with sudo or reinstall with: curl -fsSL " +
                     upgrade::kInstallSite + " | sh",
                 ErrorKind::Failure};
    err.lines = true;
    return err;
}

// Steps run in order: platform asset, running-executable check, package base URL, download with
// verification, install, then credential-helper refresh. Any failure returns before later steps,
// so nothing is replaced unless the download succeeded.
CliResult install_release(const std::string& current, const std::string& target,
                          const std::expected<upgrade::RunningExecutable, std::string>& running,
                          const OutputContext& ctx) {
    const auto asset = platform::release_asset_name();
    if (!asset)
        return cli_error(ErrorKind::Failure, std::string("no published build for ") + platform::os_name() + "-" +
                                                 platform::arch_name() + " — install manually from " +
                                                 upgrade::kInstallSite);
    // Checked again before the write; here it saves a download that could not be installed.
    if (!running || !upgrade::still_named(*running))
        return cli_error(ErrorKind::Failure, running ? upgrade::kReplacedMessage : running.error());
    // Points into `running`, which the caller owns, so it stays valid for the whole call.
    const std::string* exe = &running->path;
    const std::string base = upgrade::pkg_base();
    if (auto ok = net::check_base_url(base, upgrade::kPkgBaseVar); !ok) return cli_error(ErrorKind::Usage, ok.error());
    // Built before the download and kept until return, so it covers the directory that receives
    // the new executable for the rest of the install.
    const upgrade::InterruptCleanup cleanup(std::filesystem::path(*exe).parent_path().string());
    print_human(ctx, "downloading quarn " + target + " (" + *asset + ") ...");
    const auto bytes = upgrade::download_verified(base, target, *asset);
    if (!bytes) return cli_error(ErrorKind::Network, bytes.error());
    if (auto done = upgrade::install_executable(*running, *bytes); !done) {
        // When `replaced` is set the error text is reported as is; only other failures get the
        // sudo and reinstall hint.
        if (done.error().replaced) return cli_error(ErrorKind::Failure, done.error().text);
        return std::unexpected(replace_failed_error(done.error().text, *exe));
    }
    // The helper is optional: when it is absent, no line is printed and `credentialHelper` is null
    // in the JSON.
    const auto helper = upgrade::refresh_cred_helper(*exe, *bytes);
    print_human(ctx, "quarn " + current + " -> " + target + "  (" + escape_controls(*exe) + ")");
    if (helper) print_human(ctx, "refreshed credential helper: " + escape_controls(*helper));
    emit_ok(ctx, {{"changed", true},
                  {"credentialHelper", helper ? JsonValue(utf8_lossy(*helper)) : JsonValue(nullptr)},
                  {"current", current},
                  {"latest", target},
                  {"path", utf8_lossy(*exe)}});
    return {};
}

CliResult run_cli_upgrade(const Globals&, const cli_cmd::Upgrade& u, const OutputContext& ctx) {
    // Taken before anything else: another upgrade may replace the file while this one waits
    // on the network, and the path the system reports then is no longer this executable's.
    const auto running = upgrade::locate_running_executable();
    const std::string current = kVersion;
    std::string target;
    if (u.version) {
        // Surrounding whitespace and any run of leading `v`s are removed before validation: "
        // v1.2.3 " becomes "1.2.3", and "vv1.2.3" becomes "1.2.3".
        std::string_view v = trim_ws(*u.version);
        while (v.starts_with('v')) v.remove_prefix(1);
        if (!upgrade::valid_version_text(v)) return cli_error(ErrorKind::Usage, "invalid version '" + *u.version + "'");
        target = v;
    } else {
        const std::string base = upgrade::cli_base();
        if (auto ok = net::check_base_url(base, upgrade::kCliBaseVar); !ok)
            return cli_error(ErrorKind::Usage, ok.error());
        auto latest = upgrade::latest_version(base);
        if (!latest) return cli_error(ErrorKind::Network, latest.error());
        target = std::move(*latest);
    }
    const auto want = upgrade::parse_semver(target);
    const auto have = upgrade::parse_semver(current);
    // If either version fails to parse, `newer` is false, so a non-semver tag never counts as an
    // available upgrade.
    const bool newer = want && have && *want > *have;
    if (u.check) {
        print_human(ctx, newer ? "quarn " + current + " — " + target + " is available (run: quarn cli upgrade)"
                               : "quarn " + current + " — up to date");
        emit_ok(ctx, {{"current", current}, {"latest", target}, {"upgradeAvailable", newer}});
        return {};
    }
    const bool same = target == current;
    // The same version needs `--force`. A different version that came from the published latest,
    // not `--version`, installs only when newer or forced. E.g. current 1.3.0 and published 1.2.0
    // with no flags prints "not downgrading", while `--version 1.2.0` installs it.
    if ((same && !u.force) || (!same && !u.version && !newer && !u.force)) {
        print_human(ctx, same ? "quarn " + current + " — already up to date"
                              : "quarn " + current + " is newer than the published " + target +
                                    " — not downgrading (use --force, or --version " + target + ")");
        emit_ok(ctx, {{"changed", false}, {"current", current}, {"latest", target}});
        return {};
    }
    return install_release(current, target, running, ctx);
}

// `--install` writes the document to disk (honouring `--dir`); otherwise it is printed.
CliResult run_cli_skill(const Globals&, const cli_cmd::Skill& verb, const OutputContext& ctx) {
    return verb.install ? install_skill(verb.dir, ctx) : print_skill(ctx);
}

}  // namespace

// Dispatches on the parsed `cli` verb; each alternative of the command variant has exactly one
// handler here.
CliResult run_cli(const Globals& g, const cmd::CliGroup& group, const OutputContext& ctx) {
    return std::visit(Overloaded{
                          [&](const cli_cmd::Skill& v) { return run_cli_skill(g, v, ctx); },
                          [&](const cli_cmd::Completions& v) { return run_cli_completions(g, v, ctx); },
                          [&](const cli_cmd::Upgrade& v) { return run_cli_upgrade(g, v, ctx); },
                      },
                      group.command);
}

}  // namespace quarn
