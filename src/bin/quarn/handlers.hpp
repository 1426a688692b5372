// The group handlers that the entry dispatches to.
#pragma once

#include <optional>
#include <string_view>

#include "out.hpp"
#include "tree.hpp"

namespace quarn {

CliResult run_auth(const Cli& cli, const AuthCommand& verb, const OutputContext& ctx);
CliResult run_projects(const Cli& cli, const std::optional<ProjectsCommand>& verb, const OutputContext& ctx);
CliResult run_app_command(const Cli& cli, const std::optional<AppCommand>& verb, const OutputContext& ctx);
CliResult run_db(const Cli& cli, const DbCommand& verb, const OutputContext& ctx);
CliResult run_vm_command(const Cli& cli, const std::optional<VmCommand>& verb, const OutputContext& ctx);
CliResult run_cli_group(const CliCommand& verb, const OutputContext& ctx);
// Speaks the credential-helper protocol on stdin/stdout; returns the exit status.
int run_credential_helper(std::string_view verb);

// A visitor of one branch per command type. Groups are dispatched through it with no
// generic branch, so a command type without a handler does not compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace quarn
