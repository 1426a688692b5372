// The app group: its dispatcher (apps.cpp), the prologues its commands share, the app's wait, and
// the commands of apps.cpp, deploy.cpp and checks.cpp; secrets, domains, logs and the deploy
// spec have headers of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "app_toml.hpp"
#include "json_stream.hpp"
#include "out.hpp"
#include "table.hpp"
#include "tree.hpp"
#include "wait.hpp"

namespace quarn {

// The project and the app reference (-a/--app, else app.toml) of a command on one app.
struct NamedApp {
    std::string project, app;
};
std::expected<NamedApp, CliError> project_and_app(const Cli& cli);

// What every command on one app needs before its own request.
struct AppTarget {
    std::string project;
    std::string app;  // the reference as the user gave it: the human lines show this
    ApiClient client;
    std::string path;  // app_path of the project and the looked-up id
};
// The client and the app's id for `named`.
std::expected<AppTarget, CliError> connect_to_app(const Cli& cli, NamedApp named);
// project_and_app, then connect_to_app.
std::expected<AppTarget, CliError> app_prologue(const Cli& cli);

// What a command that works from ./app.toml needs (deploy, diff): the file, which must be
// there and valid, its project (or --project, or the saved one) and the client.
struct TomlTarget {
    AppToml doc;
    std::string project;
    ApiClient client;
};
std::expected<TomlTarget, CliError> app_toml_prologue(const Cli& cli);

// "/v1/projects/{project}/apps/{id}", each segment encoded.
std::string app_path(std::string_view project, std::string_view app_id);
// `args` without the "--" elements at its start.
std::vector<std::string> strip_leading_double_dash(const std::vector<std::string>& args);

CliResult run_app_list(const Cli& cli, const OutputContext& ctx);
CliResult run_app_status(const Cli& cli, const OutputContext& ctx);
CliResult run_app_open(const Cli& cli, const OutputContext& ctx);
CliResult run_app_scale(const Cli& cli, const app_cmd::Scale& args, const OutputContext& ctx);
CliResult run_app_run(const Cli& cli, const app_cmd::Run& args, const OutputContext& ctx);
CliResult run_app_runs(const Cli& cli, const OutputContext& ctx);
CliResult run_app_releases(const Cli& cli, const OutputContext& ctx);
CliResult run_app_rollback(const Cli& cli, const app_cmd::Rollback& args, const OutputContext& ctx);
CliResult run_app_destroy(const Cli& cli, const app_cmd::Destroy& args, const OutputContext& ctx);

// The seams of the app's wait: one GET of the app, a sleep, the clock.
using AppWaitSteps = WaitSteps<JsonValue>;
// "{phase} ({ready} ready)" and " — {message}" when the message is not empty.
std::string app_status_line(const JsonValue& app);
// The app's wait: a status line per change, terminal at "Running" or "Failed"; its verdict
// is the last answer (the deploy judges it).
WaitShape<JsonValue, JsonValue> app_wait_shape();
// The real wait on /v1/projects/{project}/apps/{id}.
std::expected<JsonValue, CliError> wait_for_app(const ApiClient& client, std::string_view project,
                                                std::string_view app_id,
                                                std::optional<WaitClock::time_point> deadline,
                                                const OutputContext& ctx);
CliResult run_app_init(const OptText& name, const OptText& image, std::optional<std::int64_t> port,
                       const std::string& kind, const OutputContext& ctx);
CliResult run_app_deploy(const Cli& cli, const OptText& image, bool detach, const std::string& timeout,
                         const OutputContext& ctx);

// ---- events, doctor, validate, diff ----

// The seams of `app events`: one GET of the events, as the server wrote them, a sleep (no
// clock: no deadline).
using EventSteps = WaitSteps<JsonText>;
// Prints each event not seen before (its JSON in --json mode, numbers with the server's digits;
// "{kind}  {message}" in human mode). Once: returns the number printed. Following: polls every 2 seconds until a poll fails.
std::expected<std::size_t, CliError> show_events(const EventSteps& steps, bool follow, const OutputContext& ctx);

struct DoctorCheck {
    std::string check;  // "auth", "api", "app" or "dns"
    bool ok = false;
    std::string detail;
};
JsonValue doctor_checks_to_json(const std::vector<DoctorCheck>& checks);
// The host a browser opens for an https URL: no user information, port, path ("/" or
// "\"), query or fragment, escapes decoded, ASCII lower-cased, IPv6 brackets removed.
struct UrlHost {
    std::string name;  // as written when it is not valid
    bool valid = true;  // false for an empty host, control characters, delimiters, bad UTF-8
    bool operator==(const UrlHost&) const = default;
};
// Absent for a URL that does not begin with "https://".
std::optional<UrlHost> https_url_host(std::string_view url);

CliResult run_app_events(const Cli& cli, const app_cmd::Events& args, const OutputContext& ctx);
CliResult run_app_doctor(const Cli& cli, const OutputContext& ctx);
CliResult run_app_validate(const Cli& cli, const OutputContext& ctx);
CliResult run_app_diff(const Cli& cli, const OutputContext& ctx);

}  // namespace quarn
