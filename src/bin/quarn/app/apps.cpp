// The app commands on the project's apps: the everyday ones, init and deploy with its wait,
// events, doctor, validate and diff.
#include "app/apps.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "api.hpp"
#include "context.hpp"
#include "app/domains.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "app/logs.hpp"
#include "app/secrets.hpp"
#include "app/spec.hpp"
#include "table.hpp"
#include "util.hpp"
#include "util/duration.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

std::string text_or(const JsonValue& item, const char* pointer, std::string_view fallback) {
    return text_member(item, pointer).value_or(std::string(fallback));
}

}  // namespace

std::optional<AppToml> lenient_app_toml() {
    auto doc = load_app_toml();
    return doc ? std::optional<AppToml>(std::move(*doc)) : std::nullopt;
}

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

void emit_listing(const OutputContext& ctx, const std::string& heading, std::vector<Cell> headers,
                  JsonValue answer, std::string_view empty_message,
                  const std::function<std::vector<Cell>(const JsonValue&)>& row) {
    if (!ctx.json) {
        print_human(ctx, heading);
        Table table;
        table.headers = std::move(headers);
        if (answer.is_array())
            for (const auto& item : answer) table.rows.push_back(row(item));
        print_human(ctx, table.render(empty_message));
    }
    emit_ok(ctx, std::move(answer));
}

std::string app_path(std::string_view project, std::string_view app_id) {
    return api_path("/v1/projects/{}/apps/{}", {project, app_id});
}

bool is_yes_answer(std::string_view text) {
    return ascii_lower(text) == "yes";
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
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    auto app = api_get(target->client, target->path);
    if (!app) return std::unexpected(app.error());
    print_human(ctx, "app:      " + escape_controls(target->app));
    print_human(ctx, "phase:    " + escape_controls(text_or(*app, "/status/phase", "?")));
    print_human(ctx, "version:  v" + std::to_string(int_member(*app, "/status/currentVersion")));
    print_human(ctx, "replicas: " + std::to_string(int_member(*app, "/status/replicasReady")) + "/" +
                         std::to_string(int_member(*app, "/spec/replicas")));
    if (auto url = text_member(*app, "/status/url")) print_human(ctx, "url:      " + escape_controls(*url));
    if (auto message = text_member(*app, "/status/message"))
        print_human(ctx, "message:  " + escape_controls(*message));
    emit_ok(ctx, std::move(*app));
    return {};
}

CliResult run_app_open(const Cli& cli, const OutputContext& ctx) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    auto app = api_get(target->client, target->path);
    if (!app) return std::unexpected(app.error());
    auto url = text_member(*app, "/status/url");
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
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, target->path + "/runs");
    if (!answer) return std::unexpected(answer.error());
    emit_listing(ctx, "One-off runs for " + escape_controls(target->app), header_cells({"NAME", "STATUS"}),
                 std::move(*answer), "No one-off runs yet.", [](const JsonValue& run) {
                     return std::vector<Cell>{cell(text_or(run, "/name", "")), cell(text_or(run, "/status", "?"))};
                 });
    return {};
}

CliResult run_app_releases(const Cli& cli, const OutputContext& ctx) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, target->path + "/deployments");
    if (!answer) return std::unexpected(answer.error());
    emit_listing(ctx, "Releases for " + escape_controls(target->app), header_cells({"VERSION", "OUTCOME", "IMAGE", "BY"}),
                 std::move(*answer), "No deployments yet.", [](const JsonValue& d) {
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
        auto answer =
            prompt_line("Destroy app '" + escape_controls(named->app) +
                        "'? This deletes its pods, ingress, and domains. [y/N]: ");
        if (!answer) return std::unexpected(answer.error());
        if (*answer != "y" && *answer != "Y" && !is_yes_answer(*answer)) return cli_error(ErrorKind::Usage, "aborted");
    }
    auto target = connect_to_app(cli, std::move(*named));
    if (!target) return std::unexpected(target.error());
    if (auto gone = api_delete_status(target->client, target->path); !gone) return gone;
    print_human(ctx, "✓ Destroying " + escape_controls(target->app) + " (teardown is level-triggered).");
    emit_ok(ctx, JsonValue{{"app", target->app}, {"destroying", true}});
    return {};
}

// ---- init, deploy, launch and the convergence wait ----

namespace {

std::string phase_of(const JsonValue& app) { return text_member(app, "/status/phase").value_or("Unknown"); }

// The last component of the working directory, or "app" when there is none.
std::string directory_name() {
    std::string cwd;
    for (std::size_t size = 256; size <= (1u << 20); size *= 2) {
        std::string buffer(size, '\0');
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            cwd = buffer.c_str();
            break;
        }
        if (errno != ERANGE) break;
    }
    while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
    const auto slash = cwd.rfind('/');
    std::string last = slash == std::string::npos ? cwd : cwd.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "app";
    return utf8_lossy(last);
}

CliError init_exists() {
    return CliError{"app.toml already exists (edit it, or delete it to re-init)", ErrorKind::Conflict};
}

}  // namespace

std::string app_status_line(const JsonValue& app) {
    std::string line = phase_of(app) + " (" + std::to_string(int_member(app, "/status/replicasReady")) + " ready)";
    const auto message = text_member(app, "/status/message").value_or("");
    if (!message.empty()) line += " — " + message;
    return line;
}

WaitShape<JsonValue, JsonValue> app_wait_shape() {
    return WaitShape<JsonValue, JsonValue>{
        .status_line = app_status_line,
        .event =
            [](const JsonValue& app) {
                return JsonValue{{"message", text_member(app, "/status/message").value_or("")},
                                 {"phase", phase_of(app)},
                                 {"replicasReady", int_member(app, "/status/replicasReady")}};
            },
        .terminal =
            [](const JsonValue& app) {
                const std::string phase = phase_of(app);
                return phase == "Running" || phase == "Failed";
            },
        .verdict = [](JsonValue last, bool) -> std::expected<JsonValue, CliError> { return last; },
    };
}

std::expected<JsonValue, CliError> wait_for_app(const ApiClient& client, std::string_view project,
                                                std::string_view app_id,
                                                std::optional<WaitClock::time_point> deadline,
                                                const OutputContext& ctx) {
    const std::string path = app_path(project, app_id);
    const AppWaitSteps steps{[&] { return api_get(client, path); }, sleep_for, [] { return WaitClock::now(); }};
    return run_wait(steps, deadline, app_wait_shape(), ctx);
}

CliResult run_app_init(const OptText& name, const OptText& image, std::optional<std::int64_t> port,
                       const std::string& kind, const OutputContext& ctx) {
    const std::string file(kAppTomlFile);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) return std::unexpected(init_exists());

    AppToml doc;
    doc.app = name ? *name : directory_name();
    doc.kind = kind;
    doc.deploy.image = image;
    if (kind == "web") doc.http.port = port.value_or(8080);
    doc.scale.replicas = 1;
    auto text = serialize_app_toml(doc);
    if (!text) return cli_error(ErrorKind::Failure, text.error());

    // Created exclusively: an entry that appeared since the check, a dangling link
    // included, is not written through.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST || errno == ELOOP) return std::unexpected(init_exists());
        return cli_error(ErrorKind::Failure, std::string("cannot write app.toml: ") + std::strerror(errno));
    }
    const int werr = write_all(fd, *text);
    const int cerr = ::close(fd) == 0 ? 0 : errno;
    if (werr != 0 || cerr != 0) {
        ::unlink(file.c_str());
        return cli_error(ErrorKind::Failure, std::string("cannot write app.toml: ") + std::strerror(werr ? werr : cerr));
    }
    print_human(ctx, "✓ Wrote app.toml for app '" + escape_controls(doc.app) + "'.");
    emit_ok(ctx, JsonValue{{"app", doc.app}, {"file", "app.toml"}, {"kind", doc.kind}});
    return {};
}

CliResult run_app_deploy(const Cli& cli, const OptText& image, bool detach, const std::string& timeout,
                         const OutputContext& ctx) {
    auto doc = load_app_toml();
    if (!doc) return std::unexpected(doc.error());
    auto project = resolve_project(cli, *doc);
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());

    OptText override_image = image;
    if (doc->kind == "static") {
        auto pushed = push_static_site(*client, *project, *doc, ctx);
        if (!pushed) return std::unexpected(pushed.error());
        override_image = std::move(*pushed);
    }
    auto spec = build_deploy_spec(*doc, override_image);
    if (!spec) return std::unexpected(spec.error());
    auto answer = api_post(*client, api_path("/v1/projects/{}/apps", {*project}), *spec);
    if (!answer) return std::unexpected(answer.error());
    const auto id = id_of(*answer);
    if (!id) return cli_error(ErrorKind::Failure, "deploy response missing id");
    const std::int64_t version = int_member(*answer, "/status/currentVersion");

    emit_event(ctx, "→ deploying " + escape_controls(doc->app) + " v" + std::to_string(version) + " …",
               JsonValue{{"app", doc->app}, {"phase", "deploying"}, {"version", version}});
    if (detach) {
        emit_ok(ctx, JsonValue{{"app", doc->app}, {"detached", true}, {"id", *id}, {"version", version}});
        return {};
    }

    const auto deadline = deploy_deadline(WaitClock::now(), timeout);
    auto last = wait_for_app(*client, *project, *id, deadline, ctx);
    if (!last) return std::unexpected(last.error());
    const std::string phase = phase_of(*last);
    if (phase == "Running") {
        const auto url = text_member(*last, "/status/url");
        print_human(ctx, "✓ " + escape_controls(doc->app) + " is Running." +
                             (url ? " URL: " + escape_controls(*url) : std::string()));
        emit_ok(ctx, JsonValue{{"app", doc->app},
                               {"id", *id},
                               {"phase", "Running"},
                               {"url", url ? JsonValue(*url) : JsonValue(nullptr)},
                               {"version", version}});
        return {};
    }
    if (phase == "Failed")
        return cli_error(ErrorKind::DeployFailed, text_member(*last, "/status/message").value_or("deploy failed"));
    return cli_error(ErrorKind::Timeout, "app did not converge (last phase: " + phase + ")");
}

// ---- events, doctor, validate, diff ----

namespace {

bool host_resolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return false;
    const bool any = found != nullptr;
    ::freeaddrinfo(found);
    return any;
}

// The app of app.toml and its answer, for doctor's app check; absent on any failure.
std::optional<JsonValue> doctor_app(const Cli& cli, const ApiClient& client, std::string& app) {
    auto doc = load_app_toml();
    if (!doc) return std::nullopt;
    auto project = resolve_project(cli, *doc);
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
    std::unordered_set<std::string> seen;
    const WaitShape<JsonValue, std::size_t> shape{
        .show =
            [&](const JsonValue& answer) {
                if (!answer.is_array()) return;
                for (const auto& event : answer) {
                    const std::string kind = text_member(event, "/kind").value_or("");
                    if (!seen.insert(std::to_string(int_member(event, "/at")) + "-" + kind).second) continue;
                    out::write_stdout((ctx.json ? dump_json(event)
                                                : escape_controls(kind) + "  " +
                                                      escape_controls(text_member(event, "/message").value_or(""))) +
                                      "\n");
                }
            },
        // Once is one poll; following ends only with a failing poll.
        .terminal = [&](const JsonValue&) { return !follow; },
        .verdict = [&](JsonValue, bool) -> std::expected<std::size_t, CliError> { return seen.size(); },
    };
    return run_wait(steps, std::nullopt, shape, ctx);
}

JsonValue doctor_checks_to_json(const std::vector<DoctorCheck>& checks) {
    JsonValue rows = JsonValue::array();
    for (const auto& c : checks) rows.push_back({{"check", c.check}, {"detail", c.detail}, {"ok", c.ok}});
    return rows;
}

std::optional<UrlHost> https_url_host(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    std::string_view authority = url.substr(kScheme.size());
    // In an https URL a browser takes "\" as it takes "/".
    authority = authority.substr(0, authority.find_first_of("/\\?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const bool bracketed = authority.starts_with("[");
    const auto close = authority.find(']');
    const std::string_view written =
        bracketed ? authority.substr(1, close == std::string_view::npos ? close : close - 1)
                  : authority.substr(0, authority.find(':'));
    UrlHost host{ascii_lower(bracketed ? std::string(written) : percent_decode(written)), true};
    // What a browser refuses in a host once its escapes are decoded: control characters
    // (a NUL would also cut the name short for the resolver), the URL's own delimiters,
    // and bytes that are not UTF-8.
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    constexpr std::string_view kIpv6 = "0123456789abcdef:.";
    const auto refused = [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        if (bracketed) return kIpv6.find(c) == std::string_view::npos;
        return b < 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos;
    };
    if (host.name.empty() || (bracketed && close == std::string_view::npos) || !is_valid_utf8(host.name) ||
        std::any_of(host.name.begin(), host.name.end(), refused)) {
        host.name = std::string(written);
        host.valid = false;
    }
    return host;
}

CliResult run_app_events(const Cli& cli, const app_cmd::Events& args, const OutputContext& ctx) {
    auto target = app_prologue(cli);
    if (!target) return std::unexpected(target.error());
    const std::string path = target->path + "/events";
    const EventSteps steps{[&] { return api_get(target->client, path); }, sleep_for};
    auto count = show_events(steps, args.follow, ctx);
    if (!count) return std::unexpected(count.error());
    emit_ok(ctx, JsonValue{{"app", target->app}, {"count", *count}});
    return {};
}

CliResult run_app_doctor(const Cli& cli, const OutputContext& ctx) {
    std::vector<DoctorCheck> checks;
    auto client = api_connect(cli);
    if (!client) {
        checks.push_back({"auth", false, client.error().message});
    } else {
        checks.push_back({"auth", true, "credentials resolved"});
        if (auto api = api_get_status(*client, "/v1/openapi.json"); api)
            checks.push_back({"api", true, client->base});
        else
            checks.push_back({"api", false, api.error().message});
        std::string app;
        if (auto answer = doctor_app(cli, *client, app)) {
            checks.push_back({"app", true, app + " is " + text_member(*answer, "/status/phase").value_or("?")});
            if (auto host = https_url_host(text_member(*answer, "/status/url").value_or(""))) {
                const bool ok = host->valid && host_resolves(host->name);
                checks.push_back({"dns", ok,
                                  host->name + (!host->valid ? " is not a valid host name"
                                                : ok         ? " resolves"
                                                             : " does NOT resolve (cert cannot issue)")});
            }
        }
    }
    bool all_ok = true;
    for (const auto& c : checks) {
        all_ok = all_ok && c.ok;
        print_human(ctx, std::string(c.ok ? "✓" : "✗") + " " + c.check + ": " + escape_controls(c.detail));
    }
    emit_ok(ctx, JsonValue{{"checks", doctor_checks_to_json(checks)}, {"ok", all_ok}});
    return {};
}

CliResult run_app_validate(const Cli& cli, const OutputContext& ctx) {
    auto doc = load_app_toml();
    if (!doc) return std::unexpected(doc.error());
    std::vector<std::string> problems;
    if (is_blank(doc->app)) problems.emplace_back("`app` is required");
    if (!doc->deploy.image || is_blank(*doc->deploy.image))
        problems.emplace_back("[deploy].image is required (or pass --image at deploy)");
    if (doc->kind == "web" && !doc->http.port) problems.emplace_back("[http].port is required for a web app");
    if (doc->kind == "cron" && (!doc->cron.schedule || is_blank(*doc->cron.schedule)))
        problems.emplace_back("[cron].schedule is required for a cron app");
    auto project = resolve_project(cli, *doc);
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
    return cli_error(ErrorKind::Usage, joined);
}

CliResult run_app_diff(const Cli& cli, const OutputContext& ctx) {
    auto doc = load_app_toml();
    if (!doc) return std::unexpected(doc.error());
    auto project = resolve_project(cli, *doc);
    if (!project) return std::unexpected(project.error());
    auto client = api_connect(cli);
    if (!client) return std::unexpected(client.error());
    auto id = resolve_app_id(*client, *project, doc->app);
    if (!id) return std::unexpected(id.error());
    auto server = api_get(*client, app_path(*project, *id));
    if (!server) return std::unexpected(server.error());

    JsonValue entries = JsonValue::array();
    const std::string local_image = doc->deploy.image.value_or("");
    const std::string server_image = text_member(*server, "/spec/image").value_or("");
    if (!local_image.empty() && local_image != server_image)
        entries.push_back({{"field", "image"}, {"local", local_image}, {"server", server_image}});
    const std::int64_t local_replicas = doc->scale.replicas.value_or(1);
    const std::int64_t server_replicas = int_member(*server, "/spec/replicas");
    if (local_replicas != server_replicas)
        entries.push_back({{"field", "replicas"}, {"local", local_replicas}, {"server", server_replicas}});

    if (entries.empty()) print_human(ctx, "✓ app.toml matches the server's desired state.");
    for (const auto& e : entries)
        print_human(ctx, "~ " + e["field"].get<std::string>() + ": local=" + dump_json(e["local"]) +
                             " server=" + dump_json(e["server"]));
    const bool in_sync = entries.empty();
    emit_ok(ctx, JsonValue{{"diff", std::move(entries)}, {"inSync", in_sync}});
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
