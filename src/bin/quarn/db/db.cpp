#include "db/db.hpp"

#include <algorithm>

#include "api.hpp"
#include "app_toml.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "app/secrets.hpp"
#include "table.hpp"
#include "util.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quarn {

namespace {

constexpr std::uint64_t kProvisionSecs = 180;
constexpr std::string_view kMask = "****";

// What every db verb needs: the project and a client; no app.
struct DbTarget {
    std::string project;
    ApiClient client;
};

std::expected<DbTarget, CliError> db_prologue(const Cli& cli) {
    auto file = load_app_toml();
    const std::optional<AppToml> doc = file ? std::optional<AppToml>(std::move(*file)) : std::nullopt;
    auto project = resolve_project(cli, doc);
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    return DbTarget{std::move(*project), std::move(*client)};
}

std::string secret_name(std::string_view name) { return "svc-" + std::string(name); }

std::string instances_path(std::string_view project) {
    return api_path("/v1/projects/{}/service-instances", {project});
}
std::string instance_path(std::string_view project, std::string_view id) {
    return api_path("/v1/projects/{}/service-instances/{}", {project, id});
}

// One value from outside on one human line.
std::string shown(std::string_view text) { return escape_controls(text); }

// The id of the database named (or id'd) `ref`: absent when there is none; an item that
// matches but carries no id is an error, never "absent" (that would order a twin).
std::expected<std::optional<std::string>, CliError> instance_id(const JsonValue& instances, std::string_view ref) {
    return find_id(instances, ref, "database '" + std::string(ref) + "'");
}

std::expected<std::string, CliError> existing_instance_id(const ApiClient& client, std::string_view project,
                                                          std::string_view name) {
    auto instances = api_get(client, instances_path(project));
    if (!instances) return std::unexpected(instances.error());
    return find_existing_id(*instances, name, "database '" + std::string(name) + "'",
                            "no database '" + std::string(name) + "'");
}

// The first endpoint's vip when it is a non-empty string.
std::optional<std::string> first_vip(const JsonValue& endpoints) {
    if (!endpoints.is_array() || endpoints.empty()) return std::nullopt;
    auto vip = text_member(endpoints[0], "/status/vip");
    if (!vip || vip->empty()) return std::nullopt;
    return vip;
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

// Orders the instance unless one of that name is there; returns its id.
std::expected<std::string, CliError> order_instance(const DbTarget& t, const db_cmd::Create& args) {
    auto catalog = api_get(t.client, api_path("/v1/projects/{}/service-catalog", {t.project}));
    if (!catalog) return std::unexpected(catalog.error());
    const auto offering_id =
        find_existing_id(*catalog, args.offering, "offering '" + args.offering + "'",
                         "no offering '" + args.offering + "' in the catalog — ask an operator to publish one", kByName);
    if (!offering_id) return std::unexpected(offering_id.error());

    auto instances = api_get(t.client, instances_path(t.project));
    if (!instances) return std::unexpected(instances.error());
    auto existing = instance_id(*instances, args.name);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::move(**existing);

    auto ordered = api_post(t.client, instances_path(t.project), db_order_body(args, *offering_id));
    if (!ordered) return std::unexpected(ordered.error());
    return required_id(*ordered, "the order of '" + args.name + "'");
}

CliResult wire_endpoint(const DbTarget& t, const db_cmd::Create& args, const std::string& id,
                        const OutputContext& ctx) {
    auto network = resolve_network(t.client, t.project, args.network);
    if (!network) return std::unexpected(network.error());
    const std::string path = instance_path(t.project, id) + "/endpoints";
    auto endpoints = api_get(t.client, path);
    if (!endpoints) return std::unexpected(endpoints.error());
    if (endpoints->is_array() && !endpoints->empty()) {
        if (auto in = endpoint_network((*endpoints)[0])) {
            if (*in != *network)
                print_human(ctx, "• " + shown(args.name) + " is already reachable in network " + shown(*in) +
                                     "; leaving it there.");
            return {};
        }
    }
    JsonValue spec{{"network", *network}};
    if (!args.security_group.empty()) spec["securityGroups"] = args.security_group;
    auto posted = api_post(t.client, path, JsonValue{{"spec", std::move(spec)}});
    if (!posted) return std::unexpected(posted.error());
    print_human(ctx, "✓ Wiring private endpoint into your network…");
    return {};
}

CliResult db_create(const DbTarget& t, const db_cmd::Create& args, const OutputContext& ctx) {
    auto id = order_instance(t, args);
    if (!id) return std::unexpected(id.error());
    print_human(ctx, "✓ Ordered " + shown(args.name) + " (" + shown(args.offering) + "/" + shown(args.plan) + ").");
    if (auto wired = wire_endpoint(t, args, *id, ctx); !wired) return wired;
    if (args.detach) {
        emit_ok(ctx, JsonValue{{"detached", true}, {"instance", *id}, {"name", args.name}});
        return {};
    }

    const std::string path = instance_path(t.project, *id);
    const DbWaitSteps steps{[&]() -> std::expected<DbProbe, CliError> {
                                auto instance = api_get(t.client, path);
                                if (!instance) return std::unexpected(instance.error());
                                auto endpoints = api_get(t.client, path + "/endpoints");
                                if (!endpoints) return std::unexpected(endpoints.error());
                                return DbProbe{std::move(*instance), std::move(*endpoints)};
                            },
                            sleep_for, now_secs};
    auto vip = wait_for_db(steps, args.name);
    if (!vip) return std::unexpected(vip.error());

    // Ready is ready: a secret that is not there yet only leaves the URI out.
    const std::string uri = fetch_db_uri(t.client, t.project, args.name).value_or("");
    const std::string masked = uri.empty() ? std::string() : mask_uri_password(uri);
    print_human(ctx, "✓ " + shown(args.name) + " is ready at " + shown(*vip) + ".");
    if (!masked.empty()) {
        print_human(ctx, "  DATABASE_URL = " + shown(masked));
        print_human(ctx, "  reference it in an app:  quarn db attach " + shown(args.name));
    }
    emit_ok(ctx, JsonValue{{"instance", *id},
                           {"name", args.name},
                           {"phase", "Ready"},
                           {"secret", secret_name(args.name)},
                           {"uri", masked},
                           {"vip", *vip}});
    return {};
}

CliResult db_uri(const DbTarget& t, const db_cmd::Uri& args, const OutputContext& ctx) {
    auto uri = fetch_db_uri(t.client, t.project, args.name);
    if (!uri) return std::unexpected(uri.error());
    print_human(ctx, shown(*uri));
    emit_ok(ctx, JsonValue{{"name", args.name}, {"uri", *uri}});
    return {};
}

CliResult db_attach(const DbTarget& t, const db_cmd::Attach& args, const OutputContext& ctx) {
    // Only proves that the secret is there; the URI itself is not shown.
    if (auto uri = fetch_db_uri(t.client, t.project, args.name); !uri) return std::unexpected(uri.error());
    const std::string secret = secret_name(args.name);
    print_human(ctx, "Reference the database from an app via secretKeyRef:");
    print_human(ctx, "  env:  DATABASE_URL  ←  secret '" + shown(secret) + "' key 'uri'");
    emit_ok(ctx, JsonValue{{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", args.name}, {"secret", secret}});
    return {};
}

// The grace of an answer's params when it is a non-negative integer.
std::optional<std::uint64_t> grace_seconds(const JsonValue& params) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find("autoFailoverGraceSeconds");
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

CliResult db_failover(const DbTarget& t, const db_cmd::Failover& args, bool on, const OutputContext& ctx) {
    auto id = existing_instance_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    auto answer = api_patch(t.client, instance_path(t.project, *id), failover_body(on, args.after));
    if (!answer) return std::unexpected(answer.error());
    const JsonValue* found = member_at(*answer, "/spec/params");
    JsonValue params = found ? *found : JsonValue(nullptr);
    if (on) {
        const auto grace = grace_seconds(params);
        print_human(ctx, "✓ " + shown(args.name) + ": the platform promotes the replica after " +
                             (grace ? std::to_string(*grace) + " s" : std::string("the provider's default")) +
                             " of an unreachable primary.");
        print_human(ctx, "  It promotes only when the replica also reports its link down; the unreplicated tail is "
                         "discarded.");
    } else {
        print_human(ctx, "✓ " + shown(args.name) +
                             ": automatic failover off — nothing moves the write address until you promote the "
                             "replica yourself.");
    }
    emit_ok(ctx, JsonValue{{"autoFailover", on}, {"name", args.name}, {"params", std::move(params)}});
    return {};
}

CliResult db_destroy(const DbTarget& t, const db_cmd::Destroy& args, const OutputContext& ctx) {
    auto id = existing_instance_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    if (auto gone = api_delete(t.client, instance_path(t.project, *id)); !gone) return std::unexpected(gone.error());
    print_human(ctx, "✓ Destroyed " + shown(args.name) + ".");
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

std::optional<std::string> endpoint_network(const JsonValue& endpoint) {
    return text_member(endpoint, "/spec/network");
}

namespace {

// A query parameter whose value is a credential: the name percent-decoded, in any case.
bool names_a_secret(std::string_view name) {
    const std::string lower = ascii_lower(urldecode(name));
    for (std::string_view word : {"password", "passwd", "pass", "pwd", "secret"})
        if (lower == word) return true;
    return lower.ends_with("password");  // sslpassword and the like
}

// The query (from its "?" or "#") with the value of every credential parameter masked.
// Only "&" ends a value: a password may hold "#", ";" or "?" unencoded.
std::string mask_query(std::string_view query) {
    if (query.empty()) return {};
    std::string out(query.substr(0, 1));
    query.remove_prefix(1);
    for (bool first = true;; first = false) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (!first) out += '&';
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && names_a_secret(param.substr(0, eq)))
            out += std::string(param.substr(0, eq + 1)) + std::string(kMask);
        else
            out += param;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

std::string mask_uri_password(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(kMask);
    const std::string_view head = uri.substr(0, scheme_end + 3);
    std::string_view rest = uri.substr(scheme_end + 3);
    // The last "@" ends the user information even when a password holds "/", "@", "?" or "#"
    // unencoded: masking too much is harmless, too little is not. An "@" after a "?" or "#"
    // is an address in the query instead when an "@" comes before them, or when what comes
    // before them can only be a host and port.
    auto at = rest.rfind('@');
    if (const auto mark = rest.find_first_of("?#"); at != std::string_view::npos && mark != std::string_view::npos &&
                                                      at > mark) {
        const std::string_view authority = rest.substr(0, std::min(mark, rest.find('/')));
        const auto colon = authority.find(':');
        const bool host_and_port =
            colon == std::string_view::npos ||
            authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
        if (const auto before = rest.substr(0, mark).rfind('@'); before != std::string_view::npos) at = before;
        else if (host_and_port) at = std::string_view::npos;
    }
    const auto query_at = rest.find_first_of("?#", at == std::string_view::npos ? 0 : at);
    const std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);
    rest = rest.substr(0, query_at);
    std::string out(head);
    if (at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        const auto colon = userinfo.find(':');
        if (colon != std::string_view::npos) out += std::string(userinfo.substr(0, colon)) + ":";
        out += std::string(kMask) + std::string(rest.substr(at));
    } else {
        out += rest;
    }
    return out + mask_query(query);
}

JsonValue db_order_body(const db_cmd::Create& args, std::string_view offering_id) {
    JsonValue params = JsonValue::object();
    if (args.topology) params["topology"] = *args.topology;
    JsonValue persistence = JsonValue::object();
    if (args.persistence) persistence["mode"] = *args.persistence;
    if (args.fsync) persistence["fsync"] = *args.fsync;
    if (!persistence.empty()) params["persistence"] = std::move(persistence);
    if (args.auto_failover && args.topology == "replica") {
        params["autoFailover"] = true;
        if (args.failover_after) params["autoFailoverGraceSeconds"] = *args.failover_after;
    }
    JsonValue spec{{"name", args.name}, {"offering", std::string(offering_id)}, {"plan", args.plan}};
    if (!params.empty()) spec["params"] = std::move(params);
    return JsonValue{{"spec", std::move(spec)}};
}

JsonValue failover_body(bool on, std::optional<std::uint64_t> after) {
    JsonValue grace = on && after ? JsonValue(*after) : JsonValue(nullptr);
    return JsonValue{{"spec", {{"params", {{"autoFailover", on}, {"autoFailoverGraceSeconds", std::move(grace)}}}}}};
}

std::expected<bool, CliError> parse_failover_state(std::string_view state) {
    const std::string word = ascii_lower(trim_ws(state));
    for (std::string_view on : {"on", "yes", "true", "enable", "enabled"})
        if (word == on) return true;
    for (std::string_view off : {"off", "no", "false", "disable", "disabled"})
        if (word == off) return false;
    return cli_error(ErrorKind::Usage, "expected `on` or `off`, got '" + word + "'");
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

std::expected<std::string, CliError> wait_for_db(const DbWaitSteps& steps, std::string_view name) {
    const auto phase = [](const DbProbe& probe) { return text_member(probe.instance, "/status/phase").value_or(""); };
    const WaitShape<DbProbe, std::string> shape{
        .terminal =
            [&](const DbProbe& probe) {
                const std::string p = phase(probe);
                return (p == "Ready" && first_vip(probe.endpoints)) || p == "Failed";
            },
        .verdict = [&](DbProbe last, bool timed_out) -> std::expected<std::string, CliError> {
            if (timed_out)
                return cli_error(ErrorKind::DeployFailed,
                                 "timed out waiting for " + std::string(name) + " (phase " + phase(last) + ")");
            if (auto vip = first_vip(last.endpoints); vip && phase(last) == "Ready") return std::move(*vip);
            return cli_error(ErrorKind::Failure,
                             "provisioning failed: " +
                                 text_member(last.instance, "/status/status_message").value_or("unknown"));
        },
    };
    // Past the deadline once the clock (whole seconds) has gone beyond it.
    return run_wait(steps, steps.now() + kProvisionSecs + 1, shape, OutputContext{});
}

CliResult run_db(const Cli& cli, const DbCommand& verb, const OutputContext& ctx) {
    using namespace db_cmd;
    // The refusals that need no platform come before any request, a session refresh included.
    if (const auto* create = std::get_if<Create>(&verb)) {
        if (create->topology == "replica" && create->persistence == "none")
            return cli_error(ErrorKind::Usage,
                             "--topology replica needs a persistence mode: a restarted non-persistent primary comes "
                             "back empty and its replica resyncs the void over the last surviving copy. Use "
                             "--topology single for a pure cache, or give the pair a persistence mode.");
    } else if (const auto* destroy = std::get_if<Destroy>(&verb); destroy && !destroy->yes) {
        return cli_error(ErrorKind::Usage, "refusing to destroy '" + destroy->name + "' without --yes");
    }

    std::optional<bool> failover_on;
    if (const auto* failover = std::get_if<Failover>(&verb)) {
        auto on = parse_failover_state(failover->state);
        if (!on) return std::unexpected(on.error());
        if (!*on && failover->after) return cli_error(ErrorKind::Usage, "--after only means something with `on`");
        failover_on = *on;
    }

    auto target = db_prologue(cli);
    if (!target) return std::unexpected(target.error());
    const DbTarget& t = *target;
    return std::visit(Overloaded{
                          [&](const List&) { return db_list(t, ctx); },
                          [&](const Create& v) { return db_create(t, v, ctx); },
                          [&](const Uri& v) { return db_uri(t, v, ctx); },
                          [&](const Attach& v) { return db_attach(t, v, ctx); },
                          [&](const Failover& v) { return db_failover(t, v, failover_on.value_or(false), ctx); },
                          [&](const Destroy& v) { return db_destroy(t, v, ctx); },
                      },
                      verb);
}

}  // namespace quarn
