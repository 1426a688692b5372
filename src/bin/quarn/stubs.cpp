// Groups whose verbs are not available yet answer with a plain failure, each verb by name.
#include "handlers.hpp"

namespace quarn {

CliError not_built(const OutputContext& ctx) {
    std::string words = ctx.command;
    for (auto& c : words)
        if (c == '.') c = ' ';
    return CliError{"`quarn " + words + "` is not available in this build yet", ErrorKind::Failure};
}

CliResult run_vm_command(const Cli&, const std::optional<VmCommand>& verb, const OutputContext& ctx) {
    using namespace vm_cmd;
    return std::visit(NotBuilt<List, Types, Create, Status, Start, Stop, Console, Archive, Migrate, Destroy>(ctx),
                      verb.value_or(List{}));
}

}  // namespace quarn
