// The app group: its dispatcher (apps.cpp), the app's wait, and the verbs of apps.cpp,
// deploy.cpp and checks.cpp, each `CliResult run_app_x(const Globals&, const app_cmd::X&,
// const OutputContext&)` on the Target of context.hpp; secrets, domains, logs and the deploy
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
#include "context.hpp"
#include "globals.hpp"
#include "json_stream.hpp"
#include "out.hpp"
#include "table.hpp"
#include "tree.hpp"
#include "wait.hpp"

namespace quarn {

// `args` without the "--" elements at its start.
std::vector<std::string> strip_leading_double_dash(const std::vector<std::string>& args);

CliResult run_app_list(const Globals& g, const app_cmd::List& verb, const OutputContext& ctx);
CliResult run_app_status(const Globals& g, const app_cmd::Status& verb, const OutputContext& ctx);
CliResult run_app_open(const Globals& g, const app_cmd::Open& verb, const OutputContext& ctx);
CliResult run_app_scale(const Globals& g, const app_cmd::Scale& verb, const OutputContext& ctx);
CliResult run_app_run(const Globals& g, const app_cmd::Run& verb, const OutputContext& ctx);
CliResult run_app_runs(const Globals& g, const app_cmd::Runs& verb, const OutputContext& ctx);
CliResult run_app_releases(const Globals& g, const app_cmd::Releases& verb, const OutputContext& ctx);
CliResult run_app_rollback(const Globals& g, const app_cmd::Rollback& verb, const OutputContext& ctx);
CliResult run_app_destroy(const Globals& g, const app_cmd::Destroy& verb, const OutputContext& ctx);
// The size catalog; in spec.cpp beside it.
CliResult run_app_sizes(const Globals& g, const app_cmd::Sizes& verb, const OutputContext& ctx);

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
CliResult run_app_init(const Globals& g, const app_cmd::Init& verb, const OutputContext& ctx);
CliResult run_app_deploy(const Globals& g, const app_cmd::Deploy& verb, const OutputContext& ctx);
// init, then deploy.
CliResult run_app_launch(const Globals& g, const app_cmd::Launch& verb, const OutputContext& ctx);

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

CliResult run_app_events(const Globals& g, const app_cmd::Events& verb, const OutputContext& ctx);
CliResult run_app_doctor(const Globals& g, const app_cmd::Doctor& verb, const OutputContext& ctx);
CliResult run_app_validate(const Globals& g, const app_cmd::Validate& verb, const OutputContext& ctx);
CliResult run_app_diff(const Globals& g, const app_cmd::Diff& verb, const OutputContext& ctx);

}  // namespace quarn
