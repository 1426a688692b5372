// Process entry: the program-name switch, parsing, dispatch and the exit code.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "args/parse.hpp"
#include "handlers.hpp"
#include "out.hpp"
#include "tree.hpp"
#include "util/utf8.hpp"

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
int dispatch(const Globals& g, const Commands& command, const OutputContext& ctx) {
    auto finish = [&](CliResult r) {
        if (r) return 0;
        report_error(ctx, r.error());
        return static_cast<int>(r.error().kind);
    };
    return std::visit(Overloaded{
                          [&](const cmd::Auth& c) { return finish(run_auth(g, c, ctx)); },
                          [&](const cmd::Projects& c) { return finish(run_projects(g, c, ctx)); },
                          [&](const cmd::App& c) { return finish(run_app(g, c, ctx)); },
                          [&](const cmd::Db& c) { return finish(run_db(g, c, ctx)); },
                          [&](const cmd::Vm& c) { return finish(run_vm(g, c, ctx)); },
                          [&](const cmd::CliGroup& c) { return finish(run_cli(g, c, ctx)); },
                          [&](const cmd::CredentialHelper& c) { return run_credential_helper(c.verb); },
                      },
                      command);
}

// A standard descriptor that came closed would be taken by the first file or socket the process
// opens, and output or input would go there. Each closed one holds /dev/null, opened the wrong
// way round so that using it fails: stdin for writing, stdout and stderr for reading.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, since those below it are open.
        const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (held != fd) std::_Exit(1);
        // Children (the URL opener) inherit the standard descriptors.
        ::fcntl(fd, F_SETFD, 0);
    }
}

// Memory that ran out where the exception could not be caught (a function that may not throw,
// a thread): the failure report all the same, never an abort.
[[noreturn]] void on_terminate() {
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            out::exit_out_of_memory();
        } catch (...) {
        }
    }
    std::abort();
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
    // What every handler takes besides its own command: built here, once.
    const Globals g{std::move(cli.api), std::move(cli.project), std::move(cli.app)};
    const OutputContext ctx{command_name(cli.command), cli.json};
    out::prepare_out_of_memory_report(ctx);
    int status;
    try {
        status = dispatch(g, cli.command, ctx);
    } catch (const std::bad_alloc&) {
        // Unwound: what the command held is free again, and the report is an ordinary one.
        report_error(ctx, CliError{"out of memory", ErrorKind::Failure});
        status = static_cast<int>(ErrorKind::Failure);
    }
    out::exit_process(status);
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
    quarn::hold_standard_descriptors();
    std::set_terminate(quarn::on_terminate);
    quarn::out::init();
    quarn::run(argc, argv);
}
