#include "app/domains.hpp"

#include "api.hpp"
#include "app/apps.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

std::string cert_state(const JsonValue& domain) { return string_at(domain, "/certificate") ? "requested" : "none"; }

std::string dns_state(const JsonValue& domain) { return text_member(domain, "/dnsState").value_or("?"); }

CliError domain_not_found(std::string_view host) {
    return CliError{"domain '" + std::string(host) + "' not found", ErrorKind::NotFound};
}

}  // namespace

std::optional<JsonValue> find_domain(const JsonValue& domains, std::string_view host) {
    if (const JsonValue* d = find_listed(domains, host, {"/hostname"})) return *d;
    return std::nullopt;
}

CliResult run_domains(const Cli& cli, const std::optional<DomainsCommand>& verb, const OutputContext& ctx) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    const auto& client = target->client;
    const std::string& app = target->app;
    const std::string collection = target->path + "/domains";

    const auto list_domains = [&]() -> CliResult {
        auto list = api_get(client, collection);
        if (!list) return std::unexpected(list.error());
        emit_listing(ctx, "Domains for " + escape_controls(app), header_cells({"HOST", "DNS", "CERT"}), std::move(*list),
                     "No custom domains. Try `quarn app domains add <host>`.", [](const JsonValue& d) {
                         std::string host = text_member(d, "/hostname").value_or("");
                         if (bool_at(d, "/isDefault") == true) host += " (default)";
                         return std::vector<Cell>{cell(host), cell(dns_state(d)), cell(cert_state(d))};
                     });
        return {};
    };
    const auto listed = [&](const std::string& host) -> std::expected<JsonValue, CliError> {
        auto list = api_get(client, collection);
        if (!list) return std::unexpected(list.error());
        auto domain = find_domain(*list, host);
        if (!domain) return std::unexpected(domain_not_found(host));
        return std::move(*domain);
    };
    if (!verb) return list_domains();
    return std::visit(
        Overloaded{
            [&](const domains_cmd::List&) -> CliResult { return list_domains(); },
            [&](const domains_cmd::Add& add) -> CliResult {
                auto added = api_post(client, collection, JsonValue{{"spec", {{"hostname", add.host}}}});
                if (!added) return std::unexpected(added.error());
                const std::string shown = escape_controls(add.host);
                print_human(ctx, "✓ Added " + shown + ".");
                print_human(ctx, "  Point an A record for " + shown +
                                     " at your project's ingress VIP (the load balancer's front-end), then `quarn app "
                                     "domains check " + shown + "`.");
                emit_ok(ctx, std::move(*added));
                return {};
            },
            [&](const domains_cmd::Remove& remove) -> CliResult {
                const std::string& host = remove.host;
                auto domain = listed(host);
                if (!domain) return std::unexpected(domain.error());
                const auto domain_id = text_member(*domain, "/id");
                // An empty id would put the collection's path where the domain's belongs.
                if (!domain_id || domain_id->empty()) return std::unexpected(domain_not_found(host));
                if (auto gone = api_delete_status(client, collection + "/" + path_segment(*domain_id)); !gone)
                    return gone;
                print_human(ctx, "✓ Removed " + escape_controls(host) + ".");
                emit_ok(ctx, JsonValue{{"removed", host}});
                return {};
            },
            [&](const domains_cmd::Check& check) -> CliResult {
                const std::string& host = check.host;
                auto domain = listed(host);
                if (!domain) return std::unexpected(domain.error());
                print_human(ctx, escape_controls(host) + ": dns=" + escape_controls(dns_state(*domain)) + " cert=" +
                                     cert_state(*domain));
                emit_ok(ctx, std::move(*domain));
                return {};
            },
        },
        *verb);
}

}  // namespace quarn
