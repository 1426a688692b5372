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

CliResult dispatch(const Cli& cli, const OutputContext& ctx) {
    return std::visit(
        [&](const auto& c) -> CliResult {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Auth>) return run_auth(cli, c.command, ctx);
            else if constexpr (std::is_same_v<T, cmd::Projects>) return run_projects(cli, c.command, ctx);
            else if constexpr (std::is_same_v<T, cmd::App>) return run_app_command(cli, c.command, ctx);
            else if constexpr (std::is_same_v<T, cmd::Db>) return run_db(cli, c.command.value_or(db_cmd::List{}), ctx);
            else if constexpr (std::is_same_v<T, cmd::Vm>) return run_vm_command(cli, c.command, ctx);
            else if constexpr (std::is_same_v<T, cmd::Meta>) return run_cli_group(c.command, ctx);
            else return CliResult{};  // the credential helper never reaches here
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
    if (auto* h = std::get_if<cmd::CredentialHelper>(&cli.command)) out::exit_process(run_credential_helper(h->verb));

    OutputContext ctx{command_name(cli.command), cli.json};
    CliResult r = dispatch(cli, ctx);
    if (r) out::exit_process(0);
    report_error(ctx, r.error());
    out::exit_process(static_cast<int>(r.error().kind));
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
    quarn::out::init();
    quarn::run(argc, argv);
}
