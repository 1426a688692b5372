/*
 * Serves the `app domains` verbs against the "/domains" collection under the app target's path.
 * Each verb first opens the target with Reach::App. List prints the collection as a table, and add
 * POSTs a spec holding the host name. Remove and check fetch the whole list and find the host by
 * its "hostname" member; remove then deletes that entry by its id. Human lines go through
 * print_human and the JSON result through emit_ok; run_domains runs list when no verb is given.
 */
#include "app/domains.hpp"

#include "api.hpp"
#include "app/apps.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// "requested" whenever "/certificate" is a string, whatever it holds; otherwise "none".
std::string cert_state(const JsonValue& domain) { return string_at(domain, "/certificate") ? "requested" : "none"; }

// "?" when the domain has no "/dnsState" text.
std::string dns_state(const JsonValue& domain) { return text_member(domain, "/dnsState").value_or("?"); }

CliError domain_not_found(std::string_view host) {
    return CliError{"domain '" + std::string(host) + "' not found", ErrorKind::NotFound};
}

}  // namespace

std::optional<JsonValue> find_domain(const JsonValue& domains, std::string_view host) {
    // The match is copied out, so the result outlives the listing it came from.
    if (const JsonValue* d = find_listed(domains, host, {"/hostname"})) return *d;
    return std::nullopt;
}

namespace {

std::string domains_path(const Target& t) { return t.path + "/domains"; }

// The app's domain `host`; kind NotFound when it has none of that name.
std::expected<JsonValue, CliError> listed_domain(const Target& t, const std::string& host) {
    // The whole collection is fetched and searched here, since the domain is addressed by host
    // name while the API addresses it by id.
    auto list = api_get(t.client, domains_path(t));
    if (!list) return std::unexpected(list.error());
    auto domain = find_domain(*list, host);
    if (!domain) return std::unexpected(domain_not_found(host));
    return std::move(*domain);
}

}  // namespace

CliResult run_domains_list(const Globals& g, const domains_cmd::List&, const OutputContext& ctx) {
    auto t = open_target(g, Reach::App);
    if (!t) return std::unexpected(t.error());
    auto list = api_get(t->client, domains_path(*t));
    if (!list) return std::unexpected(list.error());
    emit_listing(ctx, "Domains for " + escape_controls(t->app), header_cells({"HOST", "DNS", "CERT"}), std::move(*list),
                 "No custom domains. Try `quarn app domains add <host>`.", [](const JsonValue& d) {
                     std::string host = text_member(d, "/hostname").value_or("");
                     // Marked as default only when "/isDefault" is true; absent or false leaves
                     // the host plain.
                     if (bool_at(d, "/isDefault") == true) host += " (default)";
                     return std::vector<Cell>{cell(host), cell(dns_state(d)), cell(cert_state(d))};
                 });
    return {};
}

CliResult run_domains_add(const Globals& g, const domains_cmd::Add& add, const OutputContext& ctx) {
    auto t = open_target(g, Reach::App);
    if (!t) return std::unexpected(t.error());
    // The host is sent as given; the escaped form below is used only in the human text.
    auto added = api_post(t->client, domains_path(*t), JsonValue{{"spec", {{"hostname", add.host}}}});
    if (!added) return std::unexpected(added.error());
    const std::string shown = escape_controls(add.host);
    print_human(ctx, "✓ Added " + shown + ".");
    print_human(ctx, "  Point an A record for " + shown +
                         " at your project's ingress VIP (the load balancer's front-end), then `quarn app "
                         "domains check " + shown + "`.");
    // The JSON result is the server's answer to the POST, passed on unchanged.
    emit_ok(ctx, std::move(*added));
    return {};
}

CliResult run_domains_remove(const Globals& g, const domains_cmd::Remove& remove, const OutputContext& ctx) {
    auto t = open_target(g, Reach::App);
    if (!t) return std::unexpected(t.error());
    const std::string& host = remove.host;
    auto domain = listed_domain(*t, host);
    if (!domain) return std::unexpected(domain.error());
    const auto domain_id = text_member(*domain, "/id");
    // An empty id would put the collection's path where the domain's belongs.
    if (!domain_id || domain_id->empty()) return std::unexpected(domain_not_found(host));
    // path_segment makes the id a single path segment; a failed delete is returned as it came.
    if (auto gone = api_delete_status(t->client, domains_path(*t) + "/" + path_segment(*domain_id)); !gone) return gone;
    print_human(ctx, "✓ Removed " + escape_controls(host) + ".");
    emit_ok(ctx, JsonValue{{"removed", host}});
    return {};
}

CliResult run_domains_check(const Globals& g, const domains_cmd::Check& check, const OutputContext& ctx) {
    auto t = open_target(g, Reach::App);
    if (!t) return std::unexpected(t.error());
    const std::string& host = check.host;
    auto domain = listed_domain(*t, host);
    if (!domain) return std::unexpected(domain.error());
    print_human(ctx, escape_controls(host) + ": dns=" + escape_controls(dns_state(*domain)) + " cert=" +
                         cert_state(*domain));
    emit_ok(ctx, std::move(*domain));
    return {};
}

CliResult run_domains(const Globals& g, const app_cmd::Domains& group, const OutputContext& ctx) {
    return std::visit(
        Overloaded{
            [&](const domains_cmd::List& v) { return run_domains_list(g, v, ctx); },
            [&](const domains_cmd::Add& v) { return run_domains_add(g, v, ctx); },
            [&](const domains_cmd::Remove& v) { return run_domains_remove(g, v, ctx); },
            [&](const domains_cmd::Check& v) { return run_domains_check(g, v, ctx); },
        },
        group.command.value_or(domains_cmd::List{}));
}

}  // namespace quarn
