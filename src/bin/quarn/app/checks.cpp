// app events, doctor, validate and diff.
#include "app/apps.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "app/logs.hpp"
#include "context.hpp"
#include "json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

// True when the host gets at least one address for TCP on port 443 in any address family; a lookup
// error gives false.
bool host_resolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // On failure nothing is allocated, so freeaddrinfo is only reached after a successful lookup.
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return false;
    const bool any = found != nullptr;
    ::freeaddrinfo(found);
    return any;
}

// The app of app.toml and its answer, for doctor's app check; absent on any failure.
std::optional<JsonValue> doctor_app(const Globals& g, const ApiClient& client, std::string& app) {
    // Each step that fails ends the check with nothing, leaving `app` untouched; `app` is set only
    // once the app's answer is in hand.
    auto doc = load_app_toml();
    if (!doc) return std::nullopt;
    auto project = resolve_project(g, *doc);
    if (!project) return std::nullopt;
    auto id = resolve_app_id(client, *project, doc->app);
    if (!id) return std::nullopt;
    auto answer = api_get(client, app_path(*project, *id));
    if (!answer) return std::nullopt;
    app = doc->app;
    return std::move(*answer);
}

}  // namespace

std::expected<std::size_t, CliError> show_events(const EventSteps& steps, bool follow, const OutputContext& ctx) {
    // Keys of the events already printed, shared by every poll, so following prints each event
    // once.
    std::unordered_set<std::string> seen;
    // A string member decoded for the terminal, controls escaped; empty when it is not a string.
    auto shown = [](std::string_view value, bool lossy) {
        std::string text;
        // Only a JSON string (raw text starting with a quote) gives text; a number, null or
        // missing member shows as empty.
        if (!value.empty() && value[0] == '"')
            for_each_string_piece(value, lossy, [&](std::string_view piece) { text += escape_controls(piece); });
        return text;
    };
    const WaitShape<JsonText, std::size_t> shape{
        .show =
            [&](const JsonText& answer) {
                // Walks each element of the answer's top-level array as raw JSON text.
                for_each_json_element(json_text_at(answer.text, ""), [&](std::string_view event) {
                    const std::string_view at = json_member_text(event, "at");
                    const std::string_view kind = json_member_text(event, "kind");
                    // An event is its time and kind; a time that is not a number counts as 0.
                    std::string key = json_int64_text(at) ? std::string(at) : std::string("0");
                    key += '-';
                    // A kind that is not a string adds nothing after the "-".
                    if (!kind.empty() && kind[0] == '"') key += kind;
                    if (!seen.insert(std::move(key)).second) return;
                    std::string line;
                    if (ctx.json) {
                        // --json mode copies the event's own text, so its numbers keep the
                        // server's digits.
                        append_json_text(line, event, answer.lossy);
                    } else {
                        // Human mode writes "{kind}  {message}", each decoded and escaped.
                        line = shown(kind, answer.lossy) + "  " + shown(json_member_text(event, "message"), answer.lossy);
                    }
                    // Each event is written to stdout as soon as it is found.
                    out::write_stdout(line + "\n");
                });
            },
        // Once is one poll; following ends only with a failing poll.
        .terminal = [&](const JsonText&) { return !follow; },
        .verdict = [&](JsonText, bool) -> std::expected<std::size_t, CliError> { return seen.size(); },
    };
    // No deadline: a single poll, or following until a poll fails.
    return run_wait(steps, std::nullopt, shape, ctx);
}

JsonValue doctor_checks_to_json(const std::vector<DoctorCheck>& checks) {
    JsonValue rows = JsonValue::array();
    // One row per check in the order run, each with its check, detail and ok.
    for (const auto& c : checks) rows.push_back({{"check", c.check}, {"detail", c.detail}, {"ok", c.ok}});
    return rows;
}

std::optional<UrlHost> https_url_host(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    // In an https URL a browser takes "\" as it takes "/".
    const Authority authority = split_authority(rest.substr(0, rest.find_first_of("/\\?#")));
    const bool bracketed = authority.host.starts_with("[");
    // An opening "[" without a closing "]" keeps the text after the "[" as written and is marked
    // invalid below.
    const bool unclosed = bracketed && !authority.host.ends_with("]");
    const std::string_view written =
        unclosed ? std::string_view(authority.host).substr(1) : host_name(authority.host);
    // A bracketed host is not percent-decoded; every other host is decoded and then ASCII
    // lower-cased.
    UrlHost host{ascii_lower(bracketed ? std::string(written) : percent_decode(written)), true};
    // What a browser refuses in a host once its escapes are decoded: control characters
    // (a NUL would also cut the name short for the resolver), the URL's own delimiters,
    // and bytes that are not UTF-8.
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    constexpr std::string_view kIpv6 = "0123456789abcdef:.";
    const auto refused = [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Inside brackets only lower-case hex digits, ":" and "." pass, checked after
        // lower-casing.
        if (bracketed) return kIpv6.find(c) == std::string_view::npos;
        return b < 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos;
    };
    // An invalid host goes back to its written form (before decoding and lower-casing) so the
    // report shows what the URL held.
    if (host.name.empty() || unclosed || !is_valid_utf8(host.name) ||
        std::any_of(host.name.begin(), host.name.end(), refused)) {
        host.name = std::string(written);
        host.valid = false;
    }
    return host;
}

CliResult run_app_events(const Globals& g, const app_cmd::Events& args, const OutputContext& ctx) {
    auto target = open_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    const std::string path = target->path + "/events";
    // Each poll builds a fresh request for the events path under the answer cap; sleep_for is the
    // pause between polls.
    const EventSteps steps{[&] {
                               net::Request req;
                               req.url = api_url(target->client.base, path);
                               req.max_body = net::kMaxAnswerBytes;
                               return query_answer(target->client, std::move(req));
                           },
                           sleep_for};
    auto count = show_events(steps, args.follow, ctx);
    if (!count) return std::unexpected(count.error());
    // The count is how many distinct events were printed.
    emit_ok(ctx, JsonValue{{"app", target->app}, {"count", *count}});
    return {};
}

// Failures become rows with ok false rather than errors; the command succeeds and reports the
// overall result as "ok".
CliResult run_app_doctor(const Globals& g, const app_cmd::Doctor&, const OutputContext& ctx) {
    std::vector<DoctorCheck> checks;
    auto client = api_connect(g.api);
    if (!client) {
        // Without credentials the other checks are skipped, leaving only the auth row.
        checks.push_back({"auth", false, client.error().message});
    } else {
        checks.push_back({"auth", true, "credentials resolved"});
        // The api check is a status-only GET of the OpenAPI document: any 2xx passes and shows the
        // base.
        if (auto api = api_get_status(*client, "/v1/openapi.json"); api)
            checks.push_back({"api", true, client->base});
        else
            checks.push_back({"api", false, api.error().message});
        std::string app;
        // When app.toml, the project, the app or its answer cannot be had, no app row is added at
        // all.
        if (auto answer = doctor_app(g, *client, app)) {
            checks.push_back({"app", true, app + " is " + text_member(*answer, "/status/phase").value_or("?")});
            // The dns check runs only for an https URL; an app with no URL or another scheme gets
            // no dns row.
            if (auto host = https_url_host(text_member(*answer, "/status/url").value_or(""))) {
                // An invalid host name is never looked up.
                const bool ok = host->valid && host_resolves(host->name);
                checks.push_back({"dns", ok,
                                  host->name + (!host->valid ? " is not a valid host name"
                                                : ok         ? " resolves"
                                                             : " does NOT resolve (cert cannot issue)")});
            }
        }
    }
    // Any failing check makes the overall ok false.
    bool all_ok = true;
    for (const auto& c : checks) {
        all_ok = all_ok && c.ok;
        print_human(ctx, std::string(c.ok ? "✓" : "✗") + " " + c.check + ": " + escape_controls(c.detail));
    }
    emit_ok(ctx, JsonValue{{"checks", doctor_checks_to_json(checks)}, {"ok", all_ok}});
    return {};
}

CliResult run_app_validate(const Globals& g, const app_cmd::Validate&, const OutputContext& ctx) {
    auto doc = load_app_toml();
    if (!doc) return std::unexpected(doc.error());
    std::vector<std::string> problems;
    // All problems are gathered first, so a single run reports every one of them.
    if (is_blank(doc->app)) problems.emplace_back("`app` is required");
    if (!doc->deploy.image || is_blank(*doc->deploy.image))
        problems.emplace_back("[deploy].image is required (or pass --image at deploy)");
    if (doc->kind == "web" && !doc->http.port) problems.emplace_back("[http].port is required for a web app");
    if (doc->kind == "cron" && (!doc->cron.schedule || is_blank(*doc->cron.schedule)))
        problems.emplace_back("[cron].schedule is required for a cron app");
    // A project that cannot be resolved fails the command before any gathered problem is printed.
    auto project = resolve_project(g, *doc);
    if (!project) return std::unexpected(project.error());
    if (problems.empty()) {
        print_human(ctx, "✓ app.toml is valid.");
        emit_ok(ctx, JsonValue{{"valid", true}});
        return {};
    }
    std::string joined;
    for (const auto& p : problems) {
        print_human(ctx, "✗ " + p);
        joined += (joined.empty() ? "" : "; ") + p;
    }
    // Problems are joined with "; " into one Usage error, after each was printed on its own line.
    return cli_error(ErrorKind::Usage, joined);
}

CliResult run_app_diff(const Globals& g, const app_cmd::Diff&, const OutputContext& ctx) {
    auto file = load_app_toml();
    if (!file) return std::unexpected(file.error());
    const AppToml& doc = *file;
    auto target = open_target(g, Reach::Project, doc);
    if (!target) return std::unexpected(target.error());
    auto id = resolve_app_id(target->client, target->project, doc.app);
    if (!id) return std::unexpected(id.error());
    auto server = api_get(target->client, app_path(target->project, *id));
    if (!server) return std::unexpected(server.error());

    JsonValue entries = JsonValue::array();
    std::vector<std::string> lines;
    // Records a differing field twice: a "~ " line for humans and an entry for the JSON.
    const auto differs = [&](const char* field, const JsonValue& local, const JsonValue& server_value) {
        lines.push_back(std::string("~ ") + field + ": local=" + dump_json(local) + " server=" + dump_json(server_value));
        entries.push_back({{"field", field}, {"local", local}, {"server", server_value}});
    };
    const std::string local_image = doc.deploy.image.value_or("");
    const std::string server_image = text_member(*server, "/spec/image").value_or("");
    // An empty local image is not compared, so a missing [deploy].image never counts as a
    // difference.
    if (!local_image.empty() && local_image != server_image) differs("image", local_image, server_image);
    // Replicas missing from app.toml count as 1 for the comparison.
    const std::int64_t local_replicas = doc.scale.replicas.value_or(1);
    const std::int64_t server_replicas = int_member(*server, "/spec/replicas");
    if (local_replicas != server_replicas) differs("replicas", local_replicas, server_replicas);

    if (lines.empty()) print_human(ctx, "✓ app.toml matches the server's desired state.");
    for (const auto& line : lines) print_human(ctx, line);
    // In sync only when no field differed; a difference is reported as data, not as a failure.
    const bool in_sync = entries.empty();
    emit_ok(ctx, JsonValue{{"diff", std::move(entries)}, {"inSync", in_sync}});
    return {};
}

}  // namespace quarn
