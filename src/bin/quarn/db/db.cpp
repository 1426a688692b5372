#include "db/db.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app_toml.hpp"
#include "context.hpp"
#include "db/local.hpp"
#include "handlers.hpp"
#include "secrets_api.hpp"
#include "table.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {

using namespace db_local;

std::string db_local::secret_name(std::string_view name) { return "svc-" + std::string(name); }

std::string db_local::instances_path(std::string_view project) {
    return api_path("/v1/projects/{}/service-instances", {project});
}
std::string db_local::instance_path(std::string_view project, std::string_view id) {
    return api_path("/v1/projects/{}/service-instances/{}", {project, id});
}

std::expected<std::string, CliError> db_local::existing_instance_id(const ApiClient& client, std::string_view project,
                                                                    std::string_view name) {
    auto instances = api_get(client, instances_path(project));
    if (!instances) return std::unexpected(instances.error());
    return find_existing_id(*instances, name, "database '" + std::string(name) + "'",
                            "no database '" + std::string(name) + "'");
}

namespace {

std::expected<DbTarget, CliError> db_prologue(const Cli& cli) {
    auto file = load_app_toml();
    const std::optional<AppToml> doc = file ? std::optional<AppToml>(std::move(*file)) : std::nullopt;
    auto project = resolve_project(cli, doc);
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    return DbTarget{std::move(*project), std::move(*client)};
}

CliResult db_list(const DbTarget& t, const OutputContext& ctx) {
    auto instances = api_get(t.client, instances_path(t.project));
    if (!instances) return std::unexpected(instances.error());
    auto endpoints = api_get(t.client, api_path("/v1/projects/{}/service-endpoints", {t.project}));
    if (!endpoints) return std::unexpected(endpoints.error());
    if (!ctx.json) {
        print_human(ctx, scope_heading(t.client, "Databases", t.project));
        print_human(ctx, db_list_table(*instances, *endpoints));
    }
    emit_ok(ctx, std::move(*instances));
    return {};
}

CliResult db_uri(const DbTarget& t, const db_cmd::Uri& args, const OutputContext& ctx) {
    auto uri = fetch_db_uri(t.client, t.project, args.name);
    if (!uri) return std::unexpected(uri.error());
    print_human(ctx, escape_controls(*uri));
    emit_ok(ctx, JsonValue{{"name", args.name}, {"uri", *uri}});
    return {};
}

CliResult db_attach(const DbTarget& t, const db_cmd::Attach& args, const OutputContext& ctx) {
    // Only proves that the secret is there; the URI itself is not shown.
    if (auto uri = fetch_db_uri(t.client, t.project, args.name); !uri) return std::unexpected(uri.error());
    const std::string secret = secret_name(args.name);
    print_human(ctx, "Reference the database from an app via secretKeyRef:");
    print_human(ctx, "  env:  DATABASE_URL  ←  secret '" + escape_controls(secret) + "' key 'uri'");
    emit_ok(ctx, JsonValue{{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", args.name}, {"secret", secret}});
    return {};
}

CliResult db_destroy(const DbTarget& t, const db_cmd::Destroy& args, const OutputContext& ctx) {
    auto id = existing_instance_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    if (auto gone = api_delete_status(t.client, instance_path(t.project, *id)); !gone) return gone;
    print_human(ctx, "✓ Destroyed " + escape_controls(args.name) + ".");
    emit_ok(ctx, JsonValue{{"destroyed", true}, {"name", args.name}});
    return {};
}

}  // namespace

std::expected<std::string, CliError> fetch_db_uri(const ApiClient& client, std::string_view project,
                                                  std::string_view name) {
    auto secrets = list_secrets(client, project);
    if (!secrets) return std::unexpected(secrets.error());
    const JsonValue* secret = find_listed(*secrets, secret_name(name), kByName);
    const auto id = secret ? id_of(*secret) : std::nullopt;
    if (!id) return cli_error(ErrorKind::NotFound, "credential secret for '" + std::string(name) + "' not ready yet");
    auto revealed = reveal_secret(client, project, *id);
    if (!revealed) return std::unexpected(revealed.error());
    return text_member(*revealed, "/data/uri").value_or("");
}

std::string db_list_table(const JsonValue& instances, const JsonValue& endpoints) {
    auto vip_of = [&](const JsonValue& instance) -> std::string {
        const auto id = text_member(instance, "/metadata/id");
        if (!id || !endpoints.is_array()) return "-";
        for (const auto& ep : endpoints) {
            if (text_member(ep, "/spec/instance") != *id) continue;
            return text_member(ep, "/status/vip").value_or("-");
        }
        return "-";
    };
    Table table;
    table.headers = header_cells({"NAME", "PHASE", "ENDPOINT"});
    if (instances.is_array())
        for (const auto& instance : instances)
            table.rows.push_back({cell(text_member(instance, "/spec/name").value_or("?")),
                                  cell(text_member(instance, "/status/phase").value_or("?")), cell(vip_of(instance))});
    return table.render("No databases in this project. Try `quarn db create`.");
}

CliResult run_db(const Cli& cli, const DbCommand& verb, const OutputContext& ctx) {
    using namespace db_cmd;
    using Run = std::function<CliResult(const DbTarget&)>;
    using Planned = std::expected<Run, CliError>;
    // The refusals that need no platform come before any request, a session refresh included:
    // each branch refuses, or gives what runs once the target is there.
    const Planned planned = std::visit(
        Overloaded{
            [&](const List&) -> Planned { return [&ctx](const DbTarget& t) { return db_list(t, ctx); }; },
            [&](const Create& v) -> Planned {
                if (v.topology == "replica" && v.persistence == "none")
                    return cli_error(ErrorKind::Usage,
                                     "--topology replica needs a persistence mode: a restarted non-persistent primary "
                                     "comes back empty and its replica resyncs the void over the last surviving copy. "
                                     "Use --topology single for a pure cache, or give the pair a persistence mode.");
                return [&ctx, &args = v](const DbTarget& t) { return db_create(t, args, ctx); };
            },
            [&](const Uri& v) -> Planned {
                return [&ctx, &args = v](const DbTarget& t) { return db_uri(t, args, ctx); };
            },
            [&](const Attach& v) -> Planned {
                return [&ctx, &args = v](const DbTarget& t) { return db_attach(t, args, ctx); };
            },
            [&](const Failover& v) -> Planned {
                auto on = parse_failover_state(v.state);
                if (!on) return std::unexpected(on.error());
                if (!*on && v.after) return cli_error(ErrorKind::Usage, "--after only means something with `on`");
                return [&ctx, &args = v, on = *on](const DbTarget& t) { return db_failover(t, args, on, ctx); };
            },
            [&](const Destroy& v) -> Planned {
                if (!v.yes) return cli_error(ErrorKind::Usage, "refusing to destroy '" + v.name + "' without --yes");
                return [&ctx, &args = v](const DbTarget& t) { return db_destroy(t, args, ctx); };
            },
        },
        verb);
    if (!planned) return std::unexpected(planned.error());

    auto target = db_prologue(cli);
    if (!target) return std::unexpected(target.error());
    return (*planned)(*target);
}

}  // namespace quarn
