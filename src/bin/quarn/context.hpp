// What a verb works on (its Target: project, client, and for the verbs on one app the app),
// chosen from the command line, then app.toml, then the saved default project; the network
// of a new VM or database; and the saved context file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "app_toml.hpp"
#include "globals.hpp"
#include "out.hpp"

namespace quarn {

// ~/.config/quarn/context.json; absent without a home directory.
std::optional<std::string> context_path();
// The "project" string of the saved context; absent on any failure.
std::optional<std::string> saved_project();
// The context file's text for `project`: "{\n  \"project\": …\n}" without a final newline.
std::string context_to_text(std::string_view project);
// The "project" string member of a JSON object; absent otherwise.
std::optional<std::string> context_project_from_text(std::string_view text);

// --project, else app.toml's project, else the saved context. The first present source
// decides; it must not be blank (kind Usage). Returned untrimmed.
std::expected<std::string, CliError> resolve_project(const Globals& g, const std::optional<AppToml>& app_toml);
// --app, else app.toml's app; same rules.
std::expected<std::string, CliError> resolve_app(const Globals& g, const std::optional<AppToml>& app_toml);

// How far a verb's target goes.
enum class Reach {
    Project,  // the project and a client (the vm and db verbs, app list)
    AppName,  // and the app as named, not looked up (secrets)
    App,      // and the app's path, its id looked up (the verbs on one app)
};

// What a verb works on. Named first (no request), then connected.
struct Target {
    std::string project;
    std::string app;    // AppName, App: the reference as the user gave it (the human lines show it)
    ApiClient client;   // once connected
    std::string path;   // App, once connected: app_path of the project and the looked-up id
};

// The names of a target: resolve_project, then for an app resolve_app. `app_toml` is the
// file a verb has read itself (deploy, diff); without it ./app.toml is read here, any
// failure taken as its absence.
std::expected<Target, CliError> name_target(const Globals& g, Reach reach);
std::expected<Target, CliError> name_target(const Globals& g, Reach reach, const std::optional<AppToml>& app_toml);
// The client (api_connect with --api), then with Reach::App the app's id and path.
CliResult connect_target(const Globals& g, Reach reach, Target& target);
// name_target, then connect_target.
std::expected<Target, CliError> open_target(const Globals& g, Reach reach);
std::expected<Target, CliError> open_target(const Globals& g, Reach reach, const std::optional<AppToml>& app_toml);

// "/v1/projects/{project}/apps/{id}", each segment encoded.
std::string app_path(std::string_view project, std::string_view app_id);
// The id of the item named (or id'd) `reference` in the project's `collection` ("apps", "vms"),
// a `noun` ("app", "vm") in messages; kind NotFound "{noun} '{reference}' not found in project
// {project}" when it is not there.
std::expected<std::string, CliError> resolve_item_id(const ApiClient& client, std::string_view project,
                                                     std::string_view collection, std::string_view noun,
                                                     std::string_view reference);
// The id of the app named (or id'd) `app` in `project`; kind NotFound when it is not there.
std::expected<std::string, CliError> resolve_app_id(const ApiClient& client, std::string_view project,
                                                    std::string_view app);
// The network for a new VM or database: the one named (or id'd) `reference`, else the
// default one, else "paas", else the only one.
std::expected<std::string, CliError> resolve_network(const ApiClient& client, std::string_view project,
                                                     const std::optional<std::string>& reference);
// resolve_network's choice among the answer of GET /v1/projects/{project}/networks.
std::expected<std::string, CliError> choose_network(const JsonValue& answer, std::string_view project,
                                                    const std::optional<std::string>& reference);
// "{title} in {org} / {project}" or "{title} in {project}", the names escaped for one human
// line; never fails.
std::string scope_heading(const ApiClient& client, std::string_view title, std::string_view project);

}  // namespace quarn
