// The `cli` group: the skill document and the shell completions.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "args/completions.hpp"
#include "handlers.hpp"
#include "helpers.hpp"
#include "skill_doc.hpp"

namespace quarn {
namespace {

// The document goes to stdout only in human mode. There, trailing whitespace is trimmed and
// exactly one newline is added. The ok record's "bytes" field counts the untrimmed document, so it
// can differ from what was printed.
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

// Without --dir, the target is <home>/.claude/skills/quarn. Either way the document lands in
// SKILL.md with mode 0644.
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
    // An empty --dir skips directory creation. `dir / "SKILL.md"` is then just "SKILL.md", so the
    // file is written relative to the working directory.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return cli_error(ErrorKind::Failure, "cannot create " + dir.string() + ": " + ec.message());
    std::string file = (dir / "SKILL.md").string();
    if (auto w = write_file_in_place(file, skill_document(), 0644); !w)
        return cli_error(ErrorKind::Failure, "cannot write " + file + ": " + w.error());
    // The path is escaped so that a control character in a user-given directory cannot break the
    // human line.
    print_human(ctx, "quarn: installed Claude Code skill -> " + escape_controls(file));
    emit_ok(ctx, {{"action", "install"}, {"name", "quarn"}, {"path", file}});
    return {};
}

// The script is written and flushed before the ok record goes out, so all of it precedes the
// record. A shell word missing from kDisplay is reported as given, e.g. "nu" stays "nu".
CliResult completions(const std::string& shell, const OutputContext& ctx) {
    static constexpr std::pair<std::string_view, std::string_view> kDisplay[] = {
        {"bash", "Bash"}, {"elvish", "Elvish"}, {"fish", "Fish"}, {"powershell", "PowerShell"}, {"zsh", "Zsh"}};
    args::CommandSpec tree = build_command_tree();
    out::write_stdout(args::generate_completions(tree, "quarn", shell));
    out::flush_stdout();
    std::string display = shell;
    for (auto [word, name] : kDisplay)
        if (word == shell) display = name;
    emit_ok(ctx, {{"shell", display}});
    return {};
}

}  // namespace

// `Upgrade` is routed to NotBuilt, so this group only runs skill and completions.
CliResult run_cli_group(const MetaCommand& verb, const OutputContext& ctx) {
    return std::visit(Overloaded{
                          [&](const meta_cmd::Skill& s) { return s.install ? install_skill(s.dir, ctx) : print_skill(ctx); },
                          [&](const meta_cmd::Completions& c) { return completions(c.shell, ctx); },
                          NotBuilt<meta_cmd::Upgrade>(ctx),
                      },
                      verb);
}

}  // namespace quarn
