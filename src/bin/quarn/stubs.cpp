// Groups whose verbs are not available yet answer with a plain failure.
#include "handlers.hpp"
#include "spec.hpp"

namespace quarn {

CliError not_built(const OutputContext& ctx) {
    std::string words = ctx.command;
    for (auto& c : words)
        if (c == '.') c = ' ';
    return CliError{"`quarn " + words + "` is not available in this build yet", ErrorKind::Failure};
}

CliResult run_app_command(const Cli&, const std::optional<AppCommand>& verb, const OutputContext& ctx) {
    if (verb && std::holds_alternative<app_cmd::Sizes>(*verb)) return run_app_sizes(ctx);
    return std::unexpected(not_built(ctx));
}
CliResult run_db(const Cli&, const DbCommand&, const OutputContext& ctx) { return std::unexpected(not_built(ctx)); }
CliResult run_vm_command(const Cli&, const std::optional<VmCommand>&, const OutputContext& ctx) {
    return std::unexpected(not_built(ctx));
}

}  // namespace quarn
