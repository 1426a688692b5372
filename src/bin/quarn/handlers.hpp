// The shape of every handler and the groups that the entry dispatches to.
//
// Every verb and every group is one function of one signature:
//   CliResult run_x(const Globals& g, const VerbType& verb, const OutputContext& ctx);
// and every dispatcher is a visitor of one branch per type (Overloaded below, no generic
// branch), so a command type without its function does not compile.
#pragma once

#include <string_view>

#include "globals.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

CliResult run_auth(const Globals& g, const cmd::Auth& group, const OutputContext& ctx);
CliResult run_projects(const Globals& g, const cmd::Projects& group, const OutputContext& ctx);
CliResult run_app(const Globals& g, const cmd::App& group, const OutputContext& ctx);
CliResult run_db(const Globals& g, const cmd::Db& group, const OutputContext& ctx);
CliResult run_vm(const Globals& g, const cmd::Vm& group, const OutputContext& ctx);
CliResult run_cli(const Globals& g, const cmd::CliGroup& group, const OutputContext& ctx);
// Speaks the credential-helper protocol on stdin/stdout; returns the exit status.
int run_credential_helper(std::string_view verb);

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace quarn
