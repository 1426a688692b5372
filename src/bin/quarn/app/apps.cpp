// The app group's dispatcher and the everyday verbs on the project's apps (list, status, open,
// scale, run, runs, releases, rollback, destroy). init, deploy and launch with the app's wait
// are in deploy.cpp; events, doctor, validate and diff in checks.cpp; sizes beside its catalog
// in spec.cpp; secrets, domains and logs in their own files.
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

// The app a verb works on (Reach::App) and the answer of a GET of its path followed by `suffix`.
struct AppAnswer {
    Target target;
    JsonValue answer;
};
// Opens the app named by the context and GETs its path with `suffix` appended (an empty suffix
// gives the app itself, "/runs" its runs); a failure of either step comes back unchanged, so every
// caller returns it as is.
std::expected<AppAnswer, CliError> get_from_app(const Globals& g, std::string_view suffix) {
    auto target = open_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, target->path + std::string(suffix));
    if (!answer) return std::unexpected(answer.error());
    return AppAnswer{std::move(*target), std::move(*answer)};
}

}  // namespace

// Only the run of "--" at the start is dropped: {"--", "--", "ls", "--"} gives {"ls", "--"}, and
// an empty list or one made only of "--" gives an empty list.
std::vector<std::string> strip_leading_double_dash(const std::vector<std::string>& args) {
    std::size_t first = 0;
    while (first < args.size() && args[first] == "--") ++first;
    // `first` never exceeds the size, so the iterator stays in range; the cast is needed because
    // iterator offsets are signed.
    return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

// Lists at project reach, so it needs a project but no app.
CliResult run_app_list(const Globals& g, const app_cmd::List&, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, api_path("/v1/projects/{}/apps", {target->project}));
    if (!answer) return std::unexpected(answer.error());
    // The heading is only built in human mode; in --json mode the listing gets an empty heading.
    const std::string heading = ctx.json ? std::string() : scope_heading(target->client, "Apps", target->project);
    // Each app becomes one row of three cells; the empty-listing text is shown when the project
    // has no apps.
    emit_listing(ctx, heading, header_cells({"NAME", "PHASE", "URL"}), std::move(*answer),
                 "No apps in this project. Try `quarn app init`.", [](const JsonValue& app) {
                     // A missing name or phase shows as "?", a missing URL as a blank cell.
                     return std::vector<Cell>{cell(text_or(app, "/spec/name", "?")),
                                              cell(text_or(app, "/status/phase", "?")),
                                              cell(text_or(app, "/status/url", ""))};
                 });
    return {};
}

// Prints the human lines from the answer, then hands the whole answer to emit_ok for --json mode.
CliResult run_app_status(const Globals& g, const app_cmd::Status&, const OutputContext& ctx) {
    auto got = get_from_app(g, "");
    if (!got) return std::unexpected(got.error());
    const JsonValue& app = got->answer;
    // Every text taken from the server passes through escape_controls before it reaches the
    // terminal.
    print_human(ctx, "app:      " + escape_controls(got->target.app));
    print_human(ctx, "phase:    " + escape_controls(text_or(app, "/status/phase", "?")));
    // The version is shown with a "v" prefix: a currentVersion of 3 prints "version:  v3".
    print_human(ctx, "version:  v" + std::to_string(int_member(app, "/status/currentVersion")));
    // Ready replicas over desired replicas, for example "2/3" while one pod is still starting.
    print_human(ctx, "replicas: " + std::to_string(int_member(app, "/status/replicasReady")) + "/" +
                         std::to_string(int_member(app, "/spec/replicas")));
    // URL and message lines are printed only when the answer has them.
    if (auto url = text_member(app, "/status/url")) print_human(ctx, "url:      " + escape_controls(*url));
    if (auto message = text_member(app, "/status/message"))
        print_human(ctx, "message:  " + escape_controls(*message));
    // Comes last because `app` refers to got->answer, which is moved here.
    emit_ok(ctx, std::move(got->answer));
    return {};
}

CliResult run_app_open(const Globals& g, const app_cmd::Open&, const OutputContext& ctx) {
    auto got = get_from_app(g, "");
    if (!got) return std::unexpected(got.error());
    auto url = text_member(got->answer, "/status/url");
    // An app that has no URL yet is reported as NotFound rather than opening nothing.
    if (!url) return cli_error(ErrorKind::NotFound, "the app has no URL yet");
    print_human(ctx, escape_controls(*url));
    // The browser is opened only in human mode; --json mode prints the URL in the JSON and leaves
    // it there.
    if (!ctx.json) open_url(*url);
    emit_ok(ctx, JsonValue{{"url", *url}});
    return {};
}

CliResult run_app_scale(const Globals& g, const app_cmd::Scale& args, const OutputContext& ctx) {
    // Checked before connecting, so a call with neither option fails as Usage without any request.
    if (!args.replicas && !args.size)
        return cli_error(ErrorKind::Usage, "nothing to scale — pass --replicas and/or --size");
    auto target = open_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    // The spec holds only the fields that were passed.
    JsonValue spec = JsonValue::object();
    if (args.replicas) spec["replicas"] = *args.replicas;
    if (args.size) {
        spec["size"] = *args.size;
        // When size_resources gives a cpu above 0, that cpu and memory go along with the size
        // name; otherwise only the name is sent.
        const auto [cpu, memory] = size_resources(args.size);
        if (cpu > 0) {
            spec["cpuMillis"] = cpu;
            spec["memoryMb"] = memory;
        }
    }
    // With --replicas 3 the body is {"spec": {"replicas": 3}}; the PATCH answer is what --json
    // mode prints.
    auto answer = api_patch(target->client, target->path, JsonValue{{"spec", std::move(spec)}});
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ Scaled " + escape_controls(target->app) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_run(const Globals& g, const app_cmd::Run& args, const OutputContext& ctx) {
    // Stripped before connecting; only the leading "--" separators go, any later "--" stays part
    // of the command.
    const auto command = strip_leading_double_dash(args.command);
    auto target = open_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    JsonValue spec = JsonValue::object();
    if (args.image) spec["image"] = *args.image;
    // The command is always sent, as an empty array when none was given.
    spec["command"] = command;
    auto answer = api_post(target->client, target->path + "/runs", JsonValue{{"spec", std::move(spec)}});
    if (!answer) return std::unexpected(answer.error());
    // The run's name comes from the answer's "/name", blank when it is absent.
    print_human(ctx, "✓ Started run " + escape_controls(text_or(*answer, "/name", "")) + " for " +
                         escape_controls(target->app) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_runs(const Globals& g, const app_cmd::Runs&, const OutputContext& ctx) {
    // The runs listing is the GET of the app's "/runs".
    auto got = get_from_app(g, "/runs");
    if (!got) return std::unexpected(got.error());
    emit_listing(ctx, "One-off runs for " + escape_controls(got->target.app), header_cells({"NAME", "STATUS"}),
                 std::move(got->answer), "No one-off runs yet.", [](const JsonValue& run) {
                     return std::vector<Cell>{cell(text_or(run, "/name", "")), cell(text_or(run, "/status", "?"))};
                 });
    return {};
}

CliResult run_app_releases(const Globals& g, const app_cmd::Releases&, const OutputContext& ctx) {
    // The releases listing is the GET of the app's "/deployments", one row per deployment.
    auto got = get_from_app(g, "/deployments");
    if (!got) return std::unexpected(got.error());
    emit_listing(ctx, "Releases for " + escape_controls(got->target.app),
                 header_cells({"VERSION", "OUTCOME", "IMAGE", "BY"}), std::move(got->answer), "No deployments yet.", [](const JsonValue& d) {
                     // The version cell carries a "v" prefix, as in the status output.
                     return std::vector<Cell>{cell("v" + std::to_string(int_member(d, "/version"))),
                                              cell(text_or(d, "/outcome", "?")), cell(text_or(d, "/image", "")),
                                              cell(text_or(d, "/createdBy", ""))};
                 });
    return {};
}

CliResult run_app_rollback(const Globals& g, const app_cmd::Rollback& args, const OutputContext& ctx) {
    auto target = open_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    // Without --to, toVersion is sent as null: {"spec": {"toVersion": null}}.
    const JsonValue to = args.to ? JsonValue(*args.to) : JsonValue(nullptr);
    auto answer = api_post(target->client, target->path + "/rollback", JsonValue{{"spec", {{"toVersion", to}}}});
    if (!answer) return std::unexpected(answer.error());
    // The version reported is the answer's currentVersion, not the one asked for.
    print_human(ctx, "✓ Rolled back " + escape_controls(target->app) + " to v" +
                         std::to_string(int_member(*answer, "/status/currentVersion")) + ".");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_app_destroy(const Globals& g, const app_cmd::Destroy& args, const OutputContext& ctx) {
    // Named before the question, connected only once it is answered.
    auto target = name_target(g, Reach::App);
    if (!target) return std::unexpected(target.error());
    if (!args.yes) {
        // --json mode cannot ask the question, so there the destroy needs --yes.
        if (ctx.json) return cli_error(ErrorKind::Usage, "refusing to destroy without --yes in --json mode");
        // A declined or failed confirmation is returned as its own result, and nothing is
        // connected or deleted.
        if (auto ok = confirm("Destroy app '" + escape_controls(target->app) +
                              "'? This deletes its pods, ingress, and domains. [y/N]: ");
            !ok)
            return ok;
    }
    // Only now is the named target connected, filling its client for the DELETE.
    if (auto connected = connect_target(g, Reach::App, *target); !connected) return connected;
    // A status-only DELETE: any 2xx counts as done whatever the body says.
    if (auto gone = api_delete_status(target->client, target->path); !gone) return gone;
    print_human(ctx, "✓ Destroying " + escape_controls(target->app) + " (teardown is level-triggered).");
    emit_ok(ctx, JsonValue{{"app", target->app}, {"destroying", true}});
    return {};
}

// ---- the dispatcher ----

CliResult run_app(const Globals& g, const cmd::App& group, const OutputContext& ctx) {
    using namespace app_cmd;
    // With no verb given, the group runs List.
    return std::visit(
        Overloaded{
            [&](const List& v) { return run_app_list(g, v, ctx); },
            [&](const Init& v) { return run_app_init(g, v, ctx); },
            [&](const Launch& v) { return run_app_launch(g, v, ctx); },
            [&](const Deploy& v) { return run_app_deploy(g, v, ctx); },
            [&](const Status& v) { return run_app_status(g, v, ctx); },
            [&](const Open& v) { return run_app_open(g, v, ctx); },
            [&](const Scale& v) { return run_app_scale(g, v, ctx); },
            [&](const Sizes& v) { return run_app_sizes(g, v, ctx); },
            [&](const Run& v) { return run_app_run(g, v, ctx); },
            [&](const Destroy& v) { return run_app_destroy(g, v, ctx); },
            [&](const Events& v) { return run_app_events(g, v, ctx); },
            [&](const Doctor& v) { return run_app_doctor(g, v, ctx); },
            [&](const Validate& v) { return run_app_validate(g, v, ctx); },
            [&](const Diff& v) { return run_app_diff(g, v, ctx); },
            [&](const Releases& v) { return run_app_releases(g, v, ctx); },
            [&](const Rollback& v) { return run_app_rollback(g, v, ctx); },
            [&](const Runs& v) { return run_app_runs(g, v, ctx); },
            [&](const Secrets& v) { return run_secrets(g, v, ctx); },
            [&](const Domains& v) { return run_domains(g, v, ctx); },
            [&](const Logs& v) { return run_logs(g, v, ctx); },
        },
        group.command.value_or(List{}));
}

}  // namespace quarn
