/*
 * Turns a parsed app.toml into the deploy request body and, for a static app, first puts the site
 * on the project's OCI registry. build_deploy_spec reads CPU and memory from the fixed size
 * catalog below and health durations through parse_duration_secs. It treats a static app without
 * an image as an internal error, so the reference push_static_site returns has to reach it as the
 * image. The same catalog is also printed by app sizes, as a table or as JSON.
 */
#include "spec.hpp"

#include <array>
#include <limits>

#include "helpers.hpp"
#include "oci/pack.hpp"
#include "oci/registry.hpp"
#include "table.hpp"
#include "util.hpp"

namespace quarn {

namespace {

// Each entry is a name, CPU in millicores and memory in MB, in display order; size_resources takes
// the first entry whose name matches.
constexpr std::array<AppSize, 6> kSizes{{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

constexpr std::string_view kStaticKind = "static";

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
    bool negative = false;
    // Only one leading sign is taken: "+-5" fails because the '-' is then read as a digit.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The value is built as a negative number and negated at the end: "12" goes 0, -1, -12, then
    // 12.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Stops before value * 10 - digit would fall below the minimum. "9223372036854775808"
        // still fits as the minimum itself: it is kept with a '-' and rejected without one, since
        // its positive does not fit.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

std::span<const AppSize> size_catalog() { return kSizes; }

// An absent or unknown size gives {0, 0}, not an error.
std::pair<std::int64_t, std::int64_t> size_resources(const std::optional<std::string>& size) {
    if (size)
        for (const auto& s : kSizes)
            if (s.name == *size) return {s.cpu_millis, s.memory_mb};
    return {0, 0};
}

// A bare number is seconds; otherwise the last character picks the unit: "90" → 90, "5m" → 300,
// "2h" → 7200. A sign is allowed ("-5m" → -300). "7d", a lone "m", "5 m" and a product beyond 64
// bits give nothing.
std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
    text = trim_ws(text);
    if (text.empty()) return std::nullopt;
    if (auto whole = parse_decimal(text)) return whole;
    std::int64_t factor = 0;
    switch (text.back()) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        default: return std::nullopt;
    }
    auto n = parse_decimal(text.substr(0, text.size() - 1));
    if (!n) return std::nullopt;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(*n, factor, &result)) return std::nullopt;
    return result;
}

std::expected<JsonValue, CliError> build_deploy_spec(const AppToml& doc, const std::optional<std::string>& image) {
    const bool is_static = doc.kind == kStaticKind;
    // --image wins over [deploy].image; a blank value counts as none and is a usage error.
    const std::optional<std::string>& source = image ? image : doc.deploy.image;
    if (!source || is_blank(*source)) {
        return std::unexpected(CliError{
            is_static ? "internal: a static deploy reached the spec builder without a pushed artifact"
                      : "no image — set [deploy].image in app.toml or pass --image",
            ErrorKind::Usage});
    }

    // An unknown size still sends cpuMillis and memoryMb, both as 0.
    const auto [cpu, memory] = size_resources(doc.scale.size);
    JsonValue spec = JsonValue::object();
    spec["name"] = doc.app;
    spec["kind"] = doc.kind;
    spec["image"] = *source;
    spec["env"] = JsonValue::object();
    for (const auto& [key, value] : doc.env) spec["env"][key] = value;
    // One replica when [scale].replicas is unset.
    spec["replicas"] = doc.scale.replicas.value_or(1);
    spec["cpuMillis"] = cpu;
    spec["memoryMb"] = memory;
    if (doc.scale.size) spec["size"] = *doc.scale.size;
    if (doc.cron.schedule) spec["cronSchedule"] = *doc.cron.schedule;
    if (doc.cron.command) spec["cronCommand"] = *doc.cron.command;

    if (is_static) {
        JsonValue config = JsonValue::object();
        config["spa"] = doc.static_.spa;
        // Unset notFound and immutable are sent as explicit nulls, while spa is always sent as a
        // value.
        config["notFound"] = doc.static_.not_found ? JsonValue(*doc.static_.not_found) : JsonValue(nullptr);
        config["immutable"] = doc.static_.immutable ? JsonValue(*doc.static_.immutable) : JsonValue(nullptr);
        spec["staticConfig"] = std::move(config);
    } else {
        const auto& http = doc.http;
        if (http.port) spec["httpPort"] = *http.port;
        if (http.checks.path) spec["healthPath"] = *http.checks.path;
        // An interval or timeout that does not parse is left out of the spec without an error.
        if (http.checks.interval)
            if (auto secs = parse_duration_secs(*http.checks.interval)) spec["healthIntervalS"] = *secs;
        if (http.checks.timeout)
            if (auto secs = parse_duration_secs(*http.checks.timeout)) spec["healthTimeoutS"] = *secs;
        if (doc.network.network) spec["network"] = *doc.network.network;
        if (doc.network.security_groups) spec["securityGroups"] = *doc.network.security_groups;
    }
    JsonValue body = JsonValue::object();
    body["spec"] = std::move(spec);
    return body;
}

namespace {

// The app's current version plus one, or 1 when the app or its version cannot be read.
std::int64_t next_release(const ApiClient& client, std::string_view project, const std::string& app) {
    // A failed or non-array answer, or no app with this name, gives 1. The first app whose name
    // matches decides, and a version at the 64-bit maximum also gives 1 instead of overflowing.
    const auto apps = api_get(client, api_path("/v1/projects/{}/apps", {project}));
    if (!apps || !apps->is_array()) return 1;
    for (const auto& item : *apps) {
        if (text_member(item, "/spec/name") != app) continue;
        std::int64_t next = 0;
        return __builtin_add_overflow(int_member(item, "/status/currentVersion"), 1, &next) ? 1 : next;
    }
    return 1;
}

}  // namespace

std::expected<std::string, CliError> push_static_site(const ApiClient& client, std::string_view project,
                                                      const AppToml& doc, const OutputContext& ctx) {
    // The site directory defaults to "dist" when [static].dir is unset.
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

    // A directory that can't be packed is a usage error, not a failure of the platform.
    auto layer = oci::pack_dir(dir);
    if (!layer) return cli_error(ErrorKind::Usage, layer.error());
    // KiB comes from integer division, so 1500 compressed bytes show as 1 KiB; the JSON event
    // carries the exact byte count.
    emit_event(ctx,
               "→ packed " + escape_controls(dir) + " — " + std::to_string(layer->files) + " files, " +
                   std::to_string(layer->size / 1024) + " KiB compressed",
               JsonValue{{"bytes", layer->size}, {"digest", layer->digest}, {"files", layer->files}, {"phase", "packed"}});

    // Each push is tagged both "v<current version + 1>" and "latest"; the version costs one more
    // apps request.
    const std::vector<std::string> tags = {"v" + std::to_string(next_release(client, project, doc.app)), "latest"};
    auto pusher = oci::RegistryPush::connect(client.base, client.token, *host, project, doc.app);
    // A failed connect to the registry is reported as an auth error.
    if (!pusher) return cli_error(ErrorKind::Auth, pusher.error());
    auto pushed = pusher->push_site(std::move(*layer), tags);
    if (!pushed) return cli_error(ErrorKind::Failure, pushed.error());
    const auto& [digest, reference] = *pushed;
    // The human line shows only the first 19 characters of the digest, while the event carries it
    // whole.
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

// The catalog is never empty, so "No sizes published." is not reached. VCPU and MEMORY stay
// right-aligned because both their headers and their cells are marked right.
CliResult run_app_sizes(const OutputContext& ctx) {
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
