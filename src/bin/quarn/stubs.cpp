// Groups whose verbs are not available yet answer with a plain failure.
#include "handlers.hpp"

namespace quarn {

CliError not_built(const OutputContext& ctx) {
    return CliError{"`quarn " + ctx.command + "` is not available in this build", ErrorKind::Failure};
}

CliResult run_app_command(const Cli&, const std::optional<AppCommand>&, const OutputContext& ctx) {
    return std::unexpected(not_built(ctx));
}
CliResult run_db(const Cli&, const DbCommand&, const OutputContext& ctx) { return std::unexpected(not_built(ctx)); }
CliResult run_vm_command(const Cli&, const std::optional<VmCommand>&, const OutputContext& ctx) {
    return std::unexpected(not_built(ctx));
}

}  // namespace quarn
