/*
 * Builds the JSON deploy spec from an AppToml, holds the fixed size catalog, and pushes static
 * sites to the project's registry. build_deploy_spec picks the image from an override or
 * [deploy].image and fills in sizing through size_resources. Static apps get a staticConfig block,
 * others the HTTP, health and network fields. push_static_site packs the site directory, tags it
 * with the next release number and latest, and returns the pushed reference, which a caller can
 * pass to build_deploy_spec as the image. The same catalog also backs the `app sizes` table and
 * its JSON.
 */
#include "app/spec.hpp"

#include <array>

#include "app/apps.hpp"
#include "oci/pack.hpp"
#include "oci/registry.hpp"
#include "table.hpp"
#include "util.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// CPU is in thousandths of a vCPU and memory in MiB; `app sizes` prints rows in this order.
constexpr std::array<AppSize, 6> kSizes{{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

constexpr std::string_view kStaticKind = "static";

}  // namespace

// Lookup is exact and case-sensitive: "small-2" gives (500, 512), while "Small-2" or no size gives
// (0, 0).
std::pair<std::int64_t, std::int64_t> size_resources(const std::optional<std::string>& size) {
    if (size)
        for (const auto& s : kSizes)
            if (s.name == *size) return {s.cpu_millis, s.memory_mb};
    return {0, 0};
}

std::expected<JsonValue, CliError> build_deploy_spec(const AppToml& doc, const std::optional<std::string>& image) {
    const bool is_static = doc.kind == kStaticKind;
    // An override, when present, replaces [deploy].image even if blank, so an empty override fails
    // rather than falling back to the file.
    const std::optional<std::string>& source = image ? image : doc.deploy.image;
    if (!source || is_blank(*source)) {
        return std::unexpected(CliError{
            is_static ? "internal: a static deploy was about to be posted without a pushed artifact"
                      : "no image — set [deploy].image in app.toml or pass --image",
            ErrorKind::Usage});
    }

    const auto [cpu, memory] = size_resources(doc.scale.size);
    JsonValue spec = JsonValue::object();
    spec["name"] = doc.app;
    spec["kind"] = doc.kind;
    spec["image"] = *source;
    spec["env"] = JsonValue::object();
    for (const auto& [key, value] : doc.env) spec["env"][key] = value;
    // Replicas default to 1; an unknown size still sends cpuMillis and memoryMb as 0.
    spec["replicas"] = doc.scale.replicas.value_or(1);
    spec["cpuMillis"] = cpu;
    spec["memoryMb"] = memory;
    if (doc.scale.size) spec["size"] = *doc.scale.size;
    if (doc.cron.schedule) spec["cronSchedule"] = *doc.cron.schedule;
    if (doc.cron.command) spec["cronCommand"] = *doc.cron.command;

    if (is_static) {
        JsonValue config = JsonValue::object();
        config["spa"] = doc.static_.spa;
        // An absent not_found or immutable is sent as an explicit null rather than left out.
        config["notFound"] = doc.static_.not_found ? JsonValue(*doc.static_.not_found) : JsonValue(nullptr);
        config["immutable"] = doc.static_.immutable ? JsonValue(*doc.static_.immutable) : JsonValue(nullptr);
        spec["staticConfig"] = std::move(config);
    } else {
        const auto& http = doc.http;
        if (http.port) spec["httpPort"] = *http.port;
        if (http.checks.path) spec["healthPath"] = *http.checks.path;
        // A duration that parse_duration_secs rejects is left out of the spec without an error.
        if (http.checks.interval)
            if (auto secs = parse_duration_secs(*http.checks.interval)) spec["healthIntervalS"] = *secs;
        if (http.checks.timeout)
            if (auto secs = parse_duration_secs(*http.checks.timeout)) spec["healthTimeoutS"] = *secs;
        if (doc.network.network) spec["network"] = *doc.network.network;
        if (doc.network.security_groups) spec["securityGroups"] = *doc.network.security_groups;
    }
    // The spec is wrapped as {"spec": …}, the body that after_secrets_change posts to the apps
    // collection.
    JsonValue body = JsonValue::object();
    body["spec"] = std::move(spec);
    return body;
}

namespace {

// The app's current version plus one, or 1 when the app or its version cannot be read.
std::int64_t next_release(const ApiClient& client, std::string_view project, const std::string& app) {
    const auto apps = api_get(client, api_path("/v1/projects/{}/apps", {project}));
    const JsonValue* item = apps ? find_listed(*apps, app, kByName) : nullptr;
    if (item == nullptr) return 1;
    std::int64_t next = 0;
    // A missing app gives 1. Otherwise the result is currentVersion plus one, so 4 gives 5 and the
    // tag v5; an overflow at the int64 maximum also falls back to 1.
    return __builtin_add_overflow(int_member(*item, "/status/currentVersion"), 1, &next) ? 1 : next;
}

}  // namespace

std::expected<std::string, CliError> push_static_site(const ApiClient& client, std::string_view project,
                                                      const AppToml& doc, const OutputContext& ctx) {
    const std::string dir = doc.static_.dir.value_or("dist");
    auto registry = api_get(client, api_path("/v1/projects/{}/registry", {project}));
    if (!registry) return std::unexpected(registry.error());
    const auto host = text_member(*registry, "/spec/domain");
    if (!host || is_blank(*host))
        return cli_error(ErrorKind::Failure,
                         "this platform has no OCI registry configured, so there is nowhere to store the site "
                         "artifact (an operator must set it under Admin → Registry)");
    // Checked before anything is packed or any token requested: the token goes to this host.
    if (auto base = oci::registry_base(*host); !base) return cli_error(ErrorKind::Failure, base.error());

    auto layer = oci::pack_dir(dir);
    if (!layer) return cli_error(ErrorKind::Usage, layer.error());
    // Size is shown in whole KiB by integer division, so 1500 bytes shows as 1 KiB.
    emit_event(ctx,
               "→ packed " + escape_controls(dir) + " — " + std::to_string(layer->files) + " files, " +
                   std::to_string(layer->size / 1024) + " KiB compressed",
               JsonValue{{"bytes", layer->size}, {"digest", layer->digest}, {"files", layer->files}, {"phase", "packed"}});

    // Every push carries both the numbered tag and latest.
    const std::vector<std::string> tags = {"v" + std::to_string(next_release(client, project, doc.app)), "latest"};
    auto pusher = oci::RegistryPush::connect(client.base, client.token, *host, project, doc.app);
    // A failure to connect is reported as an Auth error.
    if (!pusher) return cli_error(ErrorKind::Auth, pusher.error());
    auto pushed = pusher->push_site(std::move(*layer), tags);
    if (!pushed) return cli_error(ErrorKind::Failure, pushed.error());
    const auto& [digest, reference] = *pushed;
    emit_event(ctx,
               "→ pushed " + escape_controls(*host) + "/" + escape_controls(project) + "/" + escape_controls(doc.app) +
                   " @ " + digest.substr(0, 19),
               JsonValue{{"digest", digest}, {"phase", "pushed"}, {"reference", reference}});
    return reference;
}

JsonValue sizes_to_json() {
    JsonValue list = JsonValue::array();
    for (const auto& s : kSizes)
        list.push_back({{"name", std::string(s.name)}, {"cpuMillis", s.cpu_millis}, {"memoryMb", s.memory_mb}});
    return list;
}

CliResult run_app_sizes(const Globals&, const app_cmd::Sizes&, const OutputContext& ctx) {
    // In JSON mode only the data is emitted; the heading and table are printed for human output
    // only.
    if (!ctx.json) {
        Table table;
        table.headers = {Cell{"SIZE", false}, Cell{"VCPU", true}, Cell{"MEMORY", true}};
        for (const auto& s : kSizes)
            table.rows.push_back({cell(s.name), Cell{std::to_string(s.cpu_millis) + "m", true},
                                  Cell{std::to_string(s.memory_mb) + "Mi", true}});
        print_human(ctx, "App sizes");
        print_human(ctx, table.render("No sizes published."));
    }
    emit_ok(ctx, sizes_to_json());
    return {};
}

}  // namespace quarn
