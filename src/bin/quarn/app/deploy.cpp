// app init, app deploy with its convergence wait, and app launch (the two in sequence).
#include "app/apps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/spec.hpp"
#include "json.hpp"
#include "util.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

// The app's "/status/phase" text, or "Unknown" when it has none; every phase test in this file
// reads it through here.
std::string phase_of(const JsonValue& app) { return text_member(app, "/status/phase").value_or("Unknown"); }

// The last component of the working directory, or "app" when there is none.
std::string directory_name() {
    // Filled only when getcwd succeeds; if every attempt fails it stays empty and the name falls
    // back to "app".
    std::string cwd;
    // The buffer doubles from 256 bytes up to 1 MiB (13 sizes in all), and a retry happens only
    // when getcwd reports ERANGE, i.e. the path did not fit.
    for (std::size_t size = 256; size <= (1u << 20); size *= 2) {
        std::string buffer(size, '\0');
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // c_str() stops at the terminating NUL, so the unused zero padding of the buffer is
            // not copied.
            cwd = buffer.c_str();
            break;
        }
        // Any error other than a too-small buffer ends the loop at once, since a larger buffer
        // would not help.
        if (errno != ERANGE) break;
    }
    while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
    // After the trailing slashes are stripped, the root stays "/", so rfind gives 0, the last
    // component is empty, and the name becomes "app".
    const auto slash = cwd.rfind('/');
    std::string last = slash == std::string::npos ? cwd : cwd.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "app";
    return utf8_lossy(last);
}

// The same Conflict error serves both the lstat check and the exclusive open, so an existing file
// reads the same whichever step finds it.
CliError init_exists() {
    return CliError{"app.toml already exists (edit it, or delete it to re-init)", ErrorKind::Conflict};
}

}  // namespace

// Example: phase "Running", replicasReady 2, message "ok" gives "Running (2 ready) — ok"; with no
// message or an empty one the dash part is left off.
std::string app_status_line(const JsonValue& app) {
    std::string line = phase_of(app) + " (" + std::to_string(int_member(app, "/status/replicasReady")) + " ready)";
    const auto message = text_member(app, "/status/message").value_or("");
    if (!message.empty()) line += " — " + message;
    return line;
}

// status_line gives the human progress text, event the JSON object emitted per poll, and terminal
// stops the wait at "Running" or "Failed".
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
                // Every other phase, "Unknown" included, keeps the wait going until the deadline.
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
    // Each round GETs the app's path; the lambda holds client and path by reference, which is
    // sound because run_wait returns before either goes out of scope.
    const AppWaitSteps steps{[&] { return api_get(client, path); }, sleep_for, [] { return WaitClock::now(); }};
    return run_wait(steps, deadline, app_wait_shape(), ctx);
}

namespace {

// app.toml written from the options of init and launch.
CliResult write_new_app_toml(const OptText& name, const OptText& image, std::optional<std::int64_t> port,
                             const std::string& kind, const OutputContext& ctx) {
    const std::string file(kAppTomlFile);
    struct stat st {};
    // lstat does not follow links, so a symlink, even a dangling one, counts as an existing
    // app.toml; the exclusive open below covers an entry created after this check.
    if (::lstat(file.c_str(), &st) == 0) return std::unexpected(init_exists());

    AppToml doc;
    // Without a name option, the app takes the working directory's last component.
    doc.app = name ? *name : directory_name();
    doc.kind = kind;
    doc.deploy.image = image;
    // Only the "web" kind gets an HTTP port, 8080 when none was passed; for other kinds a given
    // port is not written.
    if (kind == "web") doc.http.port = port.value_or(8080);
    doc.scale.replicas = 1;
    auto text = serialize_app_toml(doc);
    // A serialization failure is reported before any file is created.
    if (!text) return cli_error(ErrorKind::Failure, text.error());

    // Created exclusively: an entry that appeared since the check, a dangling link
    // included, is not written through.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // EEXIST comes from O_EXCL and ELOOP from O_NOFOLLOW meeting a link; both are reported as
        // the same Conflict as the lstat check.
        if (errno == EEXIST || errno == ELOOP) return std::unexpected(init_exists());
        return cli_error(ErrorKind::Failure, std::string("cannot write app.toml: ") + std::strerror(errno));
    }
    const int werr = write_all(fd, *text);
    // close is called even after a failed write, so the descriptor is not leaked, and its errno is
    // saved before unlink or strerror can change it.
    const int cerr = ::close(fd) == 0 ? 0 : errno;
    if (werr != 0 || cerr != 0) {
        ::unlink(file.c_str());
        // The write error is reported in preference to the close error when both occur.
        return cli_error(ErrorKind::Failure, std::string("cannot write app.toml: ") + std::strerror(werr ? werr : cerr));
    }
    print_human(ctx, "✓ Wrote app.toml for app '" + escape_controls(doc.app) + "'.");
    emit_ok(ctx, JsonValue{{"app", doc.app}, {"file", "app.toml"}, {"kind", doc.kind}});
    return {};
}

}  // namespace

namespace {

// The deploy of ./app.toml (which must be there and valid) to its project, and its wait.
CliResult deploy_app_toml(const Globals& g, const OptText& image, bool detach, const std::string& timeout,
                          const OutputContext& ctx) {
    auto file = load_app_toml();
    if (!file) return std::unexpected(file.error());
    const AppToml& doc = *file;
    // The target is resolved at project reach, with the loaded document passed along.
    auto target = open_target(g, Reach::Project, doc);
    if (!target) return std::unexpected(target.error());
    const std::string& project = target->project;
    const ApiClient& client = target->client;

    OptText override_image = image;
    // For a static app, the image returned by push_static_site replaces any --image given.
    if (doc.kind == "static") {
        auto pushed = push_static_site(client, project, doc, ctx);
        if (!pushed) return std::unexpected(pushed.error());
        override_image = std::move(*pushed);
    }
    auto spec = build_deploy_spec(doc, override_image);
    if (!spec) return std::unexpected(spec.error());
    // The spec is POSTed to the project's apps collection, with the project name put in place of
    // "{}".
    auto answer = api_post(client, api_path("/v1/projects/{}/apps", {project}), *spec);
    if (!answer) return std::unexpected(answer.error());
    const auto id = id_of(*answer);
    if (!id) return cli_error(ErrorKind::Failure, "deploy response missing id");
    const std::int64_t version = int_member(*answer, "/status/currentVersion");

    // The event is emitted before the detach test, so detached and waited deploys both report the
    // version being deployed.
    emit_event(ctx, "→ deploying " + escape_controls(doc.app) + " v" + std::to_string(version) + " …",
               JsonValue{{"app", doc.app}, {"phase", "deploying"}, {"version", version}});
    // Detached, the command returns right after the POST with the id and version, without waiting.
    if (detach) {
        emit_ok(ctx, JsonValue{{"app", doc.app}, {"detached", true}, {"id", *id}, {"version", version}});
        return {};
    }

    const auto deadline = deploy_deadline(WaitClock::now(), timeout);
    auto last = wait_for_app(client, project, *id, deadline, ctx);
    // A failing poll in the wait ends the deploy with that poll's error.
    if (!last) return std::unexpected(last.error());
    const std::string phase = phase_of(*last);
    if (phase == "Running") {
        const auto url = text_member(*last, "/status/url");
        print_human(ctx, "✓ " + escape_controls(doc.app) + " is Running." +
                             (url ? " URL: " + escape_controls(*url) : std::string()));
        emit_ok(ctx, JsonValue{{"app", doc.app},
                               {"id", *id},
                               {"phase", "Running"},
                               {"url", url ? JsonValue(*url) : JsonValue(nullptr)},
                               {"version", version}});
        return {};
    }
    if (phase == "Failed")
        return cli_error(ErrorKind::DeployFailed, text_member(*last, "/status/message").value_or("deploy failed"));
    // Any other phase means the wait ended without reaching Running or Failed, which is reported
    // as a timeout.
    return cli_error(ErrorKind::Timeout, "app did not converge (last phase: " + phase + ")");
}

}  // namespace

// The globals are not needed: init only writes the local app.toml.
CliResult run_app_init(const Globals&, const app_cmd::Init& verb, const OutputContext& ctx) {
    return write_new_app_toml(verb.name, verb.image, verb.port, verb.kind, ctx);
}

CliResult run_app_deploy(const Globals& g, const app_cmd::Deploy& verb, const OutputContext& ctx) {
    return deploy_app_toml(g, verb.image, verb.detach, verb.timeout, ctx);
}

CliResult run_app_launch(const Globals& g, const app_cmd::Launch& verb, const OutputContext& ctx) {
    // An existing app.toml stops launch with Conflict before anything is deployed; --image is both
    // written into the file and passed as the deploy override.
    if (auto init = write_new_app_toml(verb.name, verb.image, verb.port, verb.kind, ctx); !init) return init;
    return deploy_app_toml(g, verb.image, verb.detach, verb.timeout, ctx);
}

}  // namespace quarn
