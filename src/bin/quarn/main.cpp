// Process entry: the program-name switch, parsing, dispatch and the exit code.
#include <string>
#include <vector>

#include "args/parse.hpp"
#include "handlers.hpp"
#include "helpers.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {
namespace {

constexpr std::string_view kHelperName = "docker-credential-quarn";

// The last path component without its last extension; a leading dot is no extension.
std::optional<std::string_view> file_stem(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

[[noreturn]] void exit_with_parse(const args::ParseExit& e) {
    if (e.status == 0)
        out::write_stdout(e.text);
    else
        out::write_stderr(e.text);
    out::exit_process(e.status);
}

Cli parse_cli(const std::vector<std::string>& args) {
    args::CommandSpec tree = build_command_tree();
    auto m = args::parse(tree, args);
    if (!m) exit_with_parse(m.error());
    auto cli = cli_from_matches(*m);
    if (!cli) {
        // Word the failure against a fresh tree so it carries the usage line.
        args::CommandSpec fresh = build_command_tree();
        exit_with_parse(args::ParseExit{2, args::format_error({&fresh}, cli.error())});
    }
    return std::move(*cli);
}

// The exit status of the command: the credential helper's own, else 0 or the error's kind.
int dispatch(const Cli& cli, const OutputContext& ctx) {
    auto finish = [&](CliResult r) {
        if (r) return 0;
        report_error(ctx, r.error());
        return static_cast<int>(r.error().kind);
    };
    return std::visit(Overloaded{
                          [&](const cmd::Auth& c) { return finish(run_auth(cli, c.command, ctx)); },
                          [&](const cmd::Projects& c) { return finish(run_projects(cli, c.command, ctx)); },
                          [&](const cmd::App& c) { return finish(run_app_command(cli, c.command, ctx)); },
                          [&](const cmd::Db& c) { return finish(run_db(cli, c.command.value_or(db_cmd::List{}), ctx)); },
                          [&](const cmd::Vm& c) { return finish(run_vm_command(cli, c.command, ctx)); },
                          [&](const cmd::Meta& c) { return finish(run_cli_group(c.command, ctx)); },
                          [&](const cmd::CredentialHelper& c) { return run_credential_helper(c.verb); },
                      },
                      cli.command);
}

[[noreturn]] void run(int argc, char** argv) {
    if (argc >= 1 && argv[0]) {
        auto stem = file_stem(argv[0]);
        if (stem && is_valid_utf8(*stem) && *stem == kHelperName)
            out::exit_process(run_credential_helper(argc >= 2 ? argv[1] : ""));
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Cli cli = parse_cli(args);
    OutputContext ctx{command_name(cli.command), cli.json};
    out::exit_process(dispatch(cli, ctx));
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
    quarn::out::init();
    quarn::run(argc, argv);
}
