// Groups whose verbs are not available yet answer with a plain failure.
#include "handlers.hpp"
#include "apps.hpp"
#include "domains.hpp"
#include "secrets.hpp"
#include "spec.hpp"

namespace quarn {

CliError not_built(const OutputContext& ctx) {
    std::string words = ctx.command;
    for (auto& c : words)
        if (c == '.') c = ' ';
    return CliError{"`quarn " + words + "` is not available in this build yet", ErrorKind::Failure};
}

CliResult run_app_command(const Cli& cli, const std::optional<AppCommand>& verb, const OutputContext& ctx) {
    if (!verb || std::holds_alternative<app_cmd::List>(*verb)) return run_app_list(cli, ctx);
    if (std::holds_alternative<app_cmd::Sizes>(*verb)) return run_app_sizes(ctx);
    if (std::holds_alternative<app_cmd::Status>(*verb)) return run_app_status(cli, ctx);
    if (std::holds_alternative<app_cmd::Open>(*verb)) return run_app_open(cli, ctx);
    if (auto* v = std::get_if<app_cmd::Scale>(&*verb)) return run_app_scale(cli, *v, ctx);
    if (auto* v = std::get_if<app_cmd::Run>(&*verb)) return run_app_run(cli, *v, ctx);
    if (std::holds_alternative<app_cmd::Runs>(*verb)) return run_app_runs(cli, ctx);
    if (std::holds_alternative<app_cmd::Releases>(*verb)) return run_app_releases(cli, ctx);
    if (auto* v = std::get_if<app_cmd::Rollback>(&*verb)) return run_app_rollback(cli, *v, ctx);
    if (auto* v = std::get_if<app_cmd::Destroy>(&*verb)) return run_app_destroy(cli, *v, ctx);
    if (auto* v = std::get_if<app_cmd::Events>(&*verb)) return run_app_events(cli, *v, ctx);
    if (std::holds_alternative<app_cmd::Doctor>(*verb)) return run_app_doctor(cli, ctx);
    if (std::holds_alternative<app_cmd::Validate>(*verb)) return run_app_validate(cli, ctx);
    if (std::holds_alternative<app_cmd::Diff>(*verb)) return run_app_diff(cli, ctx);
    if (auto* v = std::get_if<app_cmd::Domains>(&*verb)) return run_domains(cli, v->command, ctx);
    if (auto* v = std::get_if<app_cmd::Secrets>(&*verb)) return run_secrets(cli, v->command, ctx);
    if (auto* v = std::get_if<app_cmd::Init>(&*verb)) return run_app_init(v->name, v->image, v->port, v->kind, ctx);
    if (auto* v = std::get_if<app_cmd::Deploy>(&*verb)) return run_app_deploy(cli, v->image, v->detach, v->timeout, ctx);
    if (auto* v = std::get_if<app_cmd::Launch>(&*verb)) {
        if (auto init = run_app_init(v->name, v->image, v->port, v->kind, ctx); !init) return init;
        return run_app_deploy(cli, v->image, v->detach, v->timeout, ctx);
    }
    return std::unexpected(not_built(ctx));
}
CliResult run_db(const Cli&, const DbCommand&, const OutputContext& ctx) { return std::unexpected(not_built(ctx)); }
CliResult run_vm_command(const Cli&, const std::optional<VmCommand>&, const OutputContext& ctx) {
    return std::unexpected(not_built(ctx));
}

}  // namespace quarn
