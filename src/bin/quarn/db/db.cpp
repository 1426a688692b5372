// The db group's dispatcher, its list, uri, attach and destroy verbs, and the connection URI
// kept in a platform secret; create and failover are in their own files.
#include "db/db.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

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

CliResult run_db_list(const Globals& g, const db_cmd::List&, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    auto instances = api_get(t.client, instances_path(t.project));
    if (!instances) return std::unexpected(instances.error());
    auto endpoints = api_get(t.client, api_path("/v1/projects/{}/service-endpoints", {t.project}));
    if (!endpoints) return std::unexpected(endpoints.error());
    const std::string heading = ctx.json ? std::string() : scope_heading(t.client, "Databases", t.project);
    emit_listing(ctx, heading, header_cells({"NAME", "PHASE", "ENDPOINT"}), std::move(*instances),
                 "No databases in this project. Try `quarn db create`.",
                 [&](const JsonValue& instance) { return db_list_row(instance, *endpoints); });
    return {};
}

CliResult run_db_uri(const Globals& g, const db_cmd::Uri& args, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    auto uri = fetch_db_uri(target->client, target->project, args.name);
    if (!uri) return std::unexpected(uri.error());
    print_human(ctx, escape_controls(*uri));
    emit_ok(ctx, JsonValue{{"name", args.name}, {"uri", *uri}});
    return {};
}

CliResult run_db_attach(const Globals& g, const db_cmd::Attach& args, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    // Only proves that the secret is there; the URI itself is not shown.
    if (auto uri = fetch_db_uri(target->client, target->project, args.name); !uri)
        return std::unexpected(uri.error());
    const std::string secret = secret_name(args.name);
    print_human(ctx, "Reference the database from an app via secretKeyRef:");
    print_human(ctx, "  env:  DATABASE_URL  ←  secret '" + escape_controls(secret) + "' key 'uri'");
    emit_ok(ctx, JsonValue{{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", args.name}, {"secret", secret}});
    return {};
}

CliResult run_db_destroy(const Globals& g, const db_cmd::Destroy& args, const OutputContext& ctx) {
    if (!args.yes) return cli_error(ErrorKind::Usage, "refusing to destroy '" + args.name + "' without --yes");
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    auto id = existing_instance_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    if (auto gone = api_delete_status(t.client, instance_path(t.project, *id)); !gone) return gone;
    print_human(ctx, "✓ Destroyed " + escape_controls(args.name) + ".");
    emit_ok(ctx, JsonValue{{"destroyed", true}, {"name", args.name}});
    return {};
}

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

std::vector<Cell> db_list_row(const JsonValue& instance, const JsonValue& endpoints) {
    auto vip_of = [&]() -> std::string {
        const auto id = text_member(instance, "/metadata/id");
        if (!id || !endpoints.is_array()) return "-";
        for (const auto& ep : endpoints) {
            if (text_member(ep, "/spec/instance") != *id) continue;
            return text_member(ep, "/status/vip").value_or("-");
        }
        return "-";
    };
    return {cell(text_member(instance, "/spec/name").value_or("?")),
            cell(text_member(instance, "/status/phase").value_or("?")), cell(vip_of())};
}

CliResult run_db(const Globals& g, const cmd::Db& group, const OutputContext& ctx) {
    using namespace db_cmd;
    return std::visit(
        Overloaded{
            [&](const List& v) { return run_db_list(g, v, ctx); },
            [&](const Create& v) { return run_db_create(g, v, ctx); },
            [&](const Uri& v) { return run_db_uri(g, v, ctx); },
            [&](const Attach& v) { return run_db_attach(g, v, ctx); },
            [&](const Failover& v) { return run_db_failover(g, v, ctx); },
            [&](const Destroy& v) { return run_db_destroy(g, v, ctx); },
        },
        group.command.value_or(List{}));
}

}  // namespace quarn
