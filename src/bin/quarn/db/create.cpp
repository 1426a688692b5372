// db create: the order, the private endpoint, the provisioning wait and the masked URI.
#include "db/db.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context.hpp"
#include "db/local.hpp"
#include "util.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace quarn {

namespace {

using db_local::instance_path;
using db_local::instances_path;

// The provisioning budget in whole seconds, used for the wait_for_db deadline.
constexpr std::uint64_t kProvisionSecs = 180;
// Replaces every credential in a shown URI. The whole URI becomes this when it has no scheme.
constexpr std::string_view kMask = "****";

// The id of the database named (or id'd) `ref`: absent when there is none; an item that
// matches but carries no id is an error, never "absent" (that would order a twin).
std::expected<std::optional<std::string>, CliError> instance_id(const JsonValue& instances, std::string_view ref) {
    return find_id(instances, ref, "database '" + std::string(ref) + "'");
}

// The first endpoint's vip when it is a non-empty string.
std::optional<std::string> first_vip(const JsonValue& endpoints) {
    if (!endpoints.is_array() || endpoints.empty()) return std::nullopt;
    auto vip = text_member(endpoints[0], "/status/vip");
    if (!vip || vip->empty()) return std::nullopt;
    return vip;
}

// Orders the instance unless one of that name is there; returns its id.
std::expected<std::string, CliError> order_instance(const Target& t, const db_cmd::Create& args) {
    // The offering is resolved first, by name only (kByName), even when the instance already
    // exists. A missing offering therefore fails a rerun too.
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
    // An existing instance of that name is reused with no POST, so rerunning create never orders a
    // second one.
    if (*existing) return std::move(**existing);

    auto ordered = api_post(t.client, instances_path(t.project), db_order_body(args, *offering_id));
    if (!ordered) return std::unexpected(ordered.error());
    // The order's answer must carry an id; required_id turns its absence into an error instead of
    // an empty id.
    return required_id(*ordered, "the order of '" + args.name + "'");
}

CliResult wire_endpoint(const Target& t, const db_cmd::Create& args, const std::string& id,
                        const OutputContext& ctx) {
    // The network is resolved before looking at existing endpoints. A bad --network therefore
    // fails even when an endpoint is already wired.
    auto network = resolve_network(t.client, t.project, args.network);
    if (!network) return std::unexpected(network.error());
    const std::string path = instance_path(t.project, id) + "/endpoints";
    auto endpoints = api_get(t.client, path);
    if (!endpoints) return std::unexpected(endpoints.error());
    // Only the first endpoint is examined. If it names a network, nothing is posted, and a
    // different network is only mentioned in human output. An endpoint without a network gets a
    // new endpoint posted.
    if (endpoints->is_array() && !endpoints->empty()) {
        if (auto in = endpoint_network((*endpoints)[0])) {
            if (*in != *network)
                print_human(ctx, "• " + escape_controls(args.name) + " is already reachable in network " +
                                     escape_controls(*in) + "; leaving it there.");
            return {};
        }
    }
    JsonValue spec{{"network", *network}};
    // securityGroups goes into the spec only when non-empty, leaving the server's default
    // otherwise.
    if (!args.security_group.empty()) spec["securityGroups"] = args.security_group;
    auto posted = api_post(t.client, path, JsonValue{{"spec", std::move(spec)}});
    if (!posted) return std::unexpected(posted.error());
    print_human(ctx, "✓ Wiring private endpoint into your network…");
    return {};
}

// A query parameter whose value is a credential: the name percent-decoded, in any case.
bool names_a_secret(std::string_view name) {
    // The name is percent-decoded, then lowercased, before comparing. "PWD" and "%70wd" both match
    // "pwd"; "DB_Password" matches through the suffix; "token" does not.
    const std::string lower = ascii_lower(urldecode(name));
    for (std::string_view word : {"password", "passwd", "pass", "pwd", "secret"})
        if (lower == word) return true;
    return lower.ends_with("password");  // sslpassword and the like
}

// The query (from its "?" or "#") with the value of every credential parameter masked.
// Only "&" ends a value: a password may hold "#", ";" or "?" unencoded.
std::string mask_query(std::string_view query) {
    if (query.empty()) return {};
    // The leading "?" or "#" is copied as is. The rest is split on "&" alone.
    std::string out(query.substr(0, 1));
    query.remove_prefix(1);
    for (bool first = true;; first = false) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (!first) out += '&';
        const auto eq = param.find('=');
        // A parameter with no "=" is never masked. Only the value after the first "=" is replaced.
        // For example, "?user=a&password=x#y&ssl=1" becomes "?user=a&password=****&ssl=1".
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

CliResult run_db_create(const Globals& g, const db_cmd::Create& args, const OutputContext& ctx) {
    // Both flags must be present for this check, since the comparisons are on optionals. The check
    // runs before any request, so nothing is ordered on a bad combination.
    if (args.topology == "replica" && args.persistence == "none")
        return cli_error(ErrorKind::Usage,
                         "--topology replica needs a persistence mode: a restarted non-persistent primary comes back "
                         "empty and its replica resyncs the void over the last surviving copy. Use --topology single "
                         "for a pure cache, or give the pair a persistence mode.");
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    auto id = order_instance(t, args);
    if (!id) return std::unexpected(id.error());
    print_human(ctx, "✓ Ordered " + escape_controls(args.name) + " (" + escape_controls(args.offering) + "/" +
                         escape_controls(args.plan) + ").");
    if (auto wired = wire_endpoint(t, args, *id, ctx); !wired) return wired;
    // Detached runs skip the wait and the URI. The JSON carries only the id and name.
    if (args.detach) {
        emit_ok(ctx, JsonValue{{"detached", true}, {"instance", *id}, {"name", args.name}});
        return {};
    }

    const std::string path = instance_path(t.project, *id);
    // Each poll fetches both the instance and its endpoints, because readiness needs the phase and
    // a vip. Sleep and clock are passed in as callables rather than called directly.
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
    // An empty URI leaves both the "DATABASE_URL" lines out and reports "uri" as an empty string.
    const std::string masked = uri.empty() ? std::string() : mask_uri_password(uri);
    print_human(ctx, "✓ " + escape_controls(args.name) + " is ready at " + escape_controls(*vip) + ".");
    if (!masked.empty()) {
        print_human(ctx, "  DATABASE_URL = " + escape_controls(masked));
        print_human(ctx, "  reference it in an app:  quarn db attach " + escape_controls(args.name));
    }
    // Only the masked URI is ever emitted, in both human and JSON output.
    emit_ok(ctx, JsonValue{{"instance", *id},
                           {"name", args.name},
                           {"phase", "Ready"},
                           {"secret", db_local::secret_name(args.name)},
                           {"uri", masked},
                           {"vip", *vip}});
    return {};
}

std::optional<std::string> endpoint_network(const JsonValue& endpoint) {
    return text_member(endpoint, "/spec/network");
}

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
    // The search for the query starts at the "@", so a "?" or "#" inside the password does not
    // split the URI early.
    const auto query_at = rest.find_first_of("?#", at == std::string_view::npos ? 0 : at);
    const std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at);
    rest = rest.substr(0, query_at);
    std::string out(head);
    if (at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        const auto colon = userinfo.find(':');
        // The user name is kept only when a colon follows it. Without a colon the whole user
        // information is masked, so "tok@host" becomes "****@host".
        if (colon != std::string_view::npos) out += std::string(userinfo.substr(0, colon)) + ":";
        out += std::string(kMask) + std::string(rest.substr(at));
    } else {
        out += rest;
    }
    return out + mask_query(query);
}

// Only options that were given are sent, and empty params or persistence objects are left out.
// autoFailover, and the grace seconds that depend on it, are dropped unless the topology is
// "replica".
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

// Polling stops on Failed, or on Ready once the first endpoint has a non-empty vip. Ready without
// a vip keeps polling. The verdict reports a timeout as DeployFailed with the last phase, returns
// the vip when ready, and otherwise reports Failure with status_message or "unknown".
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

}  // namespace quarn
