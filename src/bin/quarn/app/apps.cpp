// The app group's dispatcher, the prologues its commands share, and the everyday commands on
// the project's apps (list, status, open, scale, run, runs, releases, rollback, destroy). init
// and deploy with the app's wait are in deploy.cpp; events, doctor, validate and diff in
// checks.cpp; secrets, domains, logs and the deploy spec in their own files.
#include "app/apps.hpp"

#include <cstddef>

#include "app/domains.hpp"
#include "app/logs.hpp"
#include "app/secrets.hpp"
#include "app/spec.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

std::string text_or(const JsonValue& item, const char* pointer, std::string_view fallback) {
    return text_member(item, pointer).value_or(std::string(fallback));
}

// A command's app (app_prologue) and the answer of a GET of its path followed by `suffix`.
struct AppAnswer {
    AppTarget target;
    JsonValue answer;
};
std::expected<AppAnswer, CliError> get_from_app(const Cli& cli, std::string_view suffix) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, target->path + std::string(suffix));
    if (!answer) return std::unexpected(answer.error());
    return AppAnswer{std::move(*target), std::move(*answer)};
}

}  // namespace

std::expected<NamedApp, CliError> project_and_app(const Cli& cli) {
    const auto doc = lenient_app_toml();
    auto project = resolve_project(cli, doc);
    if (!project) return std::unexpected(project.error());
    auto app = resolve_app(cli, doc);
    if (!app) return std::unexpected(app.error());
    return NamedApp{std::move(*project), std::move(*app)};
}

std::expected<AppTarget, CliError> connect_to_app(const Cli& cli, NamedApp named) {
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    auto id = resolve_app_id(*client, named.project, named.app);
    if (!id) return std::unexpected(id.error());
    std::string path = app_path(named.project, *id);
    return AppTarget{std::move(named.project), std::move(named.app), std::move(*client), std::move(path)};
}

std::expected<AppTarget, CliError> app_prologue(const Cli& cli) {
    auto named = project_and_app(cli);
    if (!named) return std::unexpected(named.error());
    return connect_to_app(cli, std::move(*named));
}

std::expected<TomlTarget, CliError> app_toml_prologue(const Cli& cli) {
    auto doc = load_app_toml();
    if (!doc) return std::unexpected(doc.error());
    auto project = resolve_project(cli, *doc);
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    return TomlTarget{std::move(*doc), std::move(*project), std::move(*client)};
}

std::string app_path(std::string_view project, std::string_view app_id) {
    return api_path("/v1/projects/{}/apps/{}", {project, app_id});
}

std::vector<std::string> strip_leading_double_dash(const std::vector<std::string>& args) {
    std::size_t first = 0;
    while (first < args.size() && args[first] == "--") ++first;
    return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

CliResult run_app_list(const Cli& cli, const OutputContext& ctx) {
    auto project = resolve_project(cli, lenient_app_toml());
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    auto answer = api_get(*client, api_path("/v1/projects/{}/apps", {*project}));
    if (!answer) return std::unexpected(answer.error());
    const std::string heading = ctx.json ? std::string() : scope_heading(*client, "Apps", *project);
    emit_listing(ctx, heading, header_cells({"NAME", "PHASE", "URL"}), std::move(*answer),
                 "No apps in this project. Try `quarn app init`.", [](const JsonValue& app) {
                     return std::vector<Cell>{cell(text_or(app, "/spec/name", "?")),
                                              cell(text_or(app, "/status/phase", "?")),
                                              cell(text_or(app, "/status/url", ""))};
                 });
    return {};
}

CliResult run_app_status(const Cli& cli, const OutputContext& ctx) {
    auto got = get_from_app(cli, "");
    if (!got) return std::unexpected(got.error());
    const JsonValue& app = got->answer;
    print_human(ctx, "app:      " + escape_controls(got->target.app));
    print_human(ctx, "phase:    " + escape_controls(text_or(app, "/status/phase", "?")));
    print_human(ctx, "version:  v" + std::to_string(int_member(app, "/status/currentVersion")));
    print_human(ctx, "replicas: " + std::to_string(int_member(app, "/status/replicasReady")) + "/" +
                         std::to_string(int_member(app, "/spec/replicas")));
    if (auto url = text_member(app, "/status/url")) print_human(ctx, "url:      " + escape_controls(*url));
    if (auto message = text_member(app, "/status/message"))
        print_human(ctx, "message:  " + escape_controls(*message));
    emit_ok(ctx, std::move(got->answer));
    return {};
}

CliResult run_app_open(const Cli& cli, const OutputContext& ctx) {
    auto got = get_from_app(cli, "");
    if (!got) return std::unexpected(got.error());
    auto url = text_member(got->answer, "/status/url");
    if (!url) return cli_error(ErrorKind::NotFound, "the app has no URL yet");
    print_human(ctx, escape_controls(*url));
    if (!ctx.json) open_url(*url);
    emit_ok(ctx, JsonValue{{"url", *url}});
    return {};
}

CliResult run_app_scale(const Cli& cli, const app_cmd::Scale& args, const OutputContext& ctx) {
    if (!args.replicas && !args.size)
        return cli_error(ErrorKind::Usage, "nothing to scale — pass --replicas and/or --size");
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    JsonValue spec = JsonValue::object();
    if (args.replicas) spec["replicas"] = *args.replicas;
    if (args.size) {
        spec["size"] = *args.size;
        const auto [cpu, memory] = size_resources(args.size);
        if (cpu > 0) {
            spec["cpuMillis"] = cpu;
            spec["memoryMb"] = memory;
        }
    }
    auto answer = api_patch(target->client, target->path, JsonValue{{"spec", std::move(spec)}});
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ Scaled " + escape_controls(target->app) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_run(const Cli& cli, const app_cmd::Run& args, const OutputContext& ctx) {
    const auto command = strip_leading_double_dash(args.command);
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    JsonValue spec = JsonValue::object();
    if (args.image) spec["image"] = *args.image;
    spec["command"] = command;
    auto answer = api_post(target->client, target->path + "/runs", JsonValue{{"spec", std::move(spec)}});
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ Started run " + escape_controls(text_or(*answer, "/name", "")) + " for " +
                         escape_controls(target->app) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_runs(const Cli& cli, const OutputContext& ctx) {
    auto got = get_from_app(cli, "/runs");
    if (!got) return std::unexpected(got.error());
    emit_listing(ctx, "One-off runs for " + escape_controls(got->target.app), header_cells({"NAME", "STATUS"}),
                 std::move(got->answer), "No one-off runs yet.", [](const JsonValue& run) {
                     return std::vector<Cell>{cell(text_or(run, "/name", "")), cell(text_or(run, "/status", "?"))};
                 });
    return {};
}

CliResult run_app_releases(const Cli& cli, const OutputContext& ctx) {
    auto got = get_from_app(cli, "/deployments");
    if (!got) return std::unexpected(got.error());
    emit_listing(ctx, "Releases for " + escape_controls(got->target.app),
                 header_cells({"VERSION", "OUTCOME", "IMAGE", "BY"}), std::move(got->answer), "No deployments yet.", [](const JsonValue& d) {
                     return std::vector<Cell>{cell("v" + std::to_string(int_member(d, "/version"))),
                                              cell(text_or(d, "/outcome", "?")), cell(text_or(d, "/image", "")),
                                              cell(text_or(d, "/createdBy", ""))};
                 });
    return {};
}

CliResult run_app_rollback(const Cli& cli, const app_cmd::Rollback& args, const OutputContext& ctx) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    const JsonValue to = args.to ? JsonValue(*args.to) : JsonValue(nullptr);
    auto answer = api_post(target->client, target->path + "/rollback", JsonValue{{"spec", {{"toVersion", to}}}});
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ Rolled back " + escape_controls(target->app) + " to v" +
                         std::to_string(int_member(*answer, "/status/currentVersion")) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_destroy(const Cli& cli, const app_cmd::Destroy& args, const OutputContext& ctx) {
    auto named = project_and_app(cli);
    if (!named) return std::unexpected(named.error());
    if (!args.yes) {
        if (ctx.json) return cli_error(ErrorKind::Usage, "refusing to destroy without --yes in --json mode");
        if (auto ok = confirm("Destroy app '" + escape_controls(named->app) +
                              "'? This deletes its pods, ingress, and domains. [y/N]: ");
            !ok)
            return ok;
    }
    auto target = connect_to_app(cli, std::move(*named));
    if (!target) return std::unexpected(target.error());
    if (auto gone = api_delete_status(target->client, target->path); !gone) return gone;
    print_human(ctx, "✓ Destroying " + escape_controls(target->app) + " (teardown is level-triggered).");
    emit_ok(ctx, JsonValue{{"app", target->app}, {"destroying", true}});
    return {};
}

// ---- the dispatcher ----

CliResult run_app_command(const Cli& cli, const std::optional<AppCommand>& verb, const OutputContext& ctx) {
    using namespace app_cmd;
    return std::visit(
        Overloaded{
            [&](const List&) { return run_app_list(cli, ctx); },
            [&](const Init& v) { return run_app_init(v.name, v.image, v.port, v.kind, ctx); },
            [&](const Launch& v) {
                if (auto init = run_app_init(v.name, v.image, v.port, v.kind, ctx); !init) return init;
                return run_app_deploy(cli, v.image, v.detach, v.timeout, ctx);
            },
            [&](const Deploy& v) { return run_app_deploy(cli, v.image, v.detach, v.timeout, ctx); },
            [&](const Status&) { return run_app_status(cli, ctx); },
            [&](const Open&) { return run_app_open(cli, ctx); },
            [&](const Scale& v) { return run_app_scale(cli, v, ctx); },
            [&](const Sizes&) { return run_app_sizes(ctx); },
            [&](const Run& v) { return run_app_run(cli, v, ctx); },
            [&](const Destroy& v) { return run_app_destroy(cli, v, ctx); },
            [&](const Events& v) { return run_app_events(cli, v, ctx); },
            [&](const Doctor&) { return run_app_doctor(cli, ctx); },
            [&](const Validate&) { return run_app_validate(cli, ctx); },
            [&](const Diff&) { return run_app_diff(cli, ctx); },
            [&](const Releases&) { return run_app_releases(cli, ctx); },
            [&](const Rollback& v) { return run_app_rollback(cli, v, ctx); },
            [&](const Runs&) { return run_app_runs(cli, ctx); },
            [&](const Secrets& v) { return run_secrets(cli, v.command, ctx); },
            [&](const Domains& v) { return run_domains(cli, v.command, ctx); },
            [&](const Logs& v) { return run_logs(cli, v.command, v.args, ctx); },
        },
        verb.value_or(List{}));
}

}  // namespace quarn
