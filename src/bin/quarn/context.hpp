// Which project, app and network a command means: the command line, then app.toml,
// then the saved default project; and that saved context file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "app_toml.hpp"
#include "out.hpp"
#include "tree.hpp"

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
std::expected<std::string, CliError> resolve_project(const Cli& cli, const std::optional<AppToml>& app_toml);
// --app, else app.toml's app; same rules.
std::expected<std::string, CliError> resolve_app(const Cli& cli, const std::optional<AppToml>& app_toml);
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
