/*
 * Works out which project, app and API client a verb acts on. Names are taken from the command
 * line, then app.toml, then the saved context file, with no request made. Connecting then opens
 * the client and, for Reach::App, looks the app's id up on the server to build its path. The rest
 * reads and writes the saved context JSON, finds items and networks in a project listing, and
 * builds the human scope heading from project and org documents. name_target must come before
 * connect_target; open_target chains the two.
 */
#include "context.hpp"

#include <filesystem>

#include "json.hpp"
#include "util.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/file.hpp"

namespace quarn {
namespace {

constexpr const char* kNoProject = "no project — pass --project, set it in app.toml, or `quarn projects use <p>`";
constexpr const char* kNoApp = "no app — pass -a/--app or run inside a directory with an app.toml";

// An absent or whitespace-only choice becomes a Usage error carrying `message`. A present value is
// returned untrimmed, so " web " stays " web ".
std::expected<std::string, CliError> non_blank(std::optional<std::string> chosen, const char* message) {
    if (!chosen || is_blank(*chosen)) return cli_error(ErrorKind::Usage, message);
    return std::move(*chosen);
}

// A named target connected.
std::expected<Target, CliError> connected(const Globals& g, Reach reach, std::expected<Target, CliError> target) {
    // A naming error passes through unchanged. Otherwise the target is connected in place and the
    // same object is returned, now holding client and path.
    if (!target) return target;
    if (auto done = connect_target(g, reach, *target); !done) return std::unexpected(done.error());
    return target;
}

}  // namespace

std::optional<std::string> context_path() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return (std::filesystem::path(*home) / ".config" / "quarn" / "context.json").string();
}

// The project is serialized by dump_json, so quoting comes from it. "p1" gives a
// two-space-indented object with no trailing newline.
std::string context_to_text(std::string_view project) {
    return "{\n  \"project\": " + dump_json(JsonValue(std::string(project))) + "\n}";
}

std::optional<std::string> context_project_from_text(std::string_view text) {
    return text_member(parse_json(text), "/project");
}

// Every failure on the way yields nothing: no home directory, an unreadable file, or no "project"
// string. resolve_project then reports kNoProject.
std::optional<std::string> saved_project() {
    const auto p = context_path();
    if (!p) return std::nullopt;
    const auto text = read_file(*p);
    if (!text) return std::nullopt;
    return context_project_from_text(*text);
}

// Only the first present source is checked for blankness; later ones are never consulted. For
// example, --project "  " with app.toml naming "shop" is a Usage error, not "shop".
std::expected<std::string, CliError> resolve_project(const Globals& g, const std::optional<AppToml>& app_toml) {
    std::optional<std::string> chosen;
    if (g.project) {
        chosen = g.project;
    } else if (app_toml && app_toml->project) {
        chosen = app_toml->project;
    } else {
        chosen = saved_project();
    }
    return non_blank(std::move(chosen), kNoProject);
}

// Unlike the project, an app has no saved fallback. Without --app and app.toml the result is
// kNoApp.
std::expected<std::string, CliError> resolve_app(const Globals& g, const std::optional<AppToml>& app_toml) {
    std::optional<std::string> chosen;
    if (g.app) {
        chosen = g.app;
    } else if (app_toml) {
        chosen = app_toml->app;
    }
    return non_blank(std::move(chosen), kNoApp);
}

std::expected<Target, CliError> name_target(const Globals& g, Reach reach) {
    // app.toml is read leniently here: any read or parse failure counts as having no file.
    return name_target(g, reach, lenient_app_toml());
}

std::expected<Target, CliError> name_target(const Globals& g, Reach reach, const std::optional<AppToml>& app_toml) {
    Target target;
    auto project = resolve_project(g, app_toml);
    if (!project) return std::unexpected(project.error());
    target.project = std::move(*project);
    // Both AppName and App need the app name. Reach::Project leaves target.app empty and never
    // errors about the app.
    if (reach != Reach::Project) {
        auto app = resolve_app(g, app_toml);
        if (!app) return std::unexpected(app.error());
        target.app = std::move(*app);
    }
    return target;
}

CliResult connect_target(const Globals& g, Reach reach, Target& target) {
    // The client is stored before the id lookup, so a failed lookup still leaves `target` holding
    // a client but no path. AppName stops after the client.
    auto client = api_connect(g.api);
    if (!client) return std::unexpected(client.error());
    target.client = std::move(*client);
    if (reach == Reach::App) {
        auto id = resolve_app_id(target.client, target.project, target.app);
        if (!id) return std::unexpected(id.error());
        target.path = app_path(target.project, *id);
    }
    return {};
}

std::expected<Target, CliError> open_target(const Globals& g, Reach reach) {
    return connected(g, reach, name_target(g, reach));
}

std::expected<Target, CliError> open_target(const Globals& g, Reach reach, const std::optional<AppToml>& app_toml) {
    return connected(g, reach, name_target(g, reach, app_toml));
}

std::string app_path(std::string_view project, std::string_view app_id) {
    return api_path("/v1/projects/{}/apps/{}", {project, app_id});
}

std::expected<std::string, CliError> resolve_item_id(const ApiClient& client, std::string_view project,
                                                     std::string_view collection, std::string_view noun,
                                                     std::string_view reference) {
    // The whole collection is fetched and matched locally by find_existing_id. With noun "vm",
    // reference "db1" and project "p", the not-found text is "vm 'db1' not found in project p".
    const auto list = api_get(client, api_path("/v1/projects/{}/", {project}) + std::string(collection));
    if (!list) return std::unexpected(list.error());
    const std::string what = std::string(noun) + " '" + std::string(reference) + "'";
    return find_existing_id(*list, reference, what, what + " not found in project " + std::string(project));
}

std::expected<std::string, CliError> resolve_app_id(const ApiClient& client, std::string_view project,
                                                    std::string_view app) {
    return resolve_item_id(client, project, "apps", "app", app);
}

std::expected<std::string, CliError> choose_network(const JsonValue& answer, std::string_view project,
                                                    const std::optional<std::string>& reference) {
    // Any non-array answer is treated as an empty list, which leads to the "no network" Usage
    // error.
    const JsonValue empty = JsonValue::array();
    const JsonValue& list = answer.is_array() ? answer : empty;
    auto network_id = [](const JsonValue& net) {
        // The label falls back to "?" when a network has no spec name, so a missing id is still
        // reported.
        return required_id(net, "network '" + text_member(net, "/spec/name").value_or("?") + "'");
    };

    // An explicit reference never falls back to another network; a miss is NotFound. Without one,
    // the order is: spec.default true, then spec.name "paas", then the single network. With two
    // networks, neither default nor "paas", the result is the "multiple networks" error.
    if (reference) {
        if (const JsonValue* net = find_listed(list, *reference)) return network_id(*net);
        return cli_error(ErrorKind::NotFound, "network '" + *reference + "' not found in " + std::string(project));
    }
    for (const auto& net : list) {
        if (bool_at(net, "/spec/default") == true) return network_id(net);
    }
    for (const auto& net : list) {
        if (text_member(net, "/spec/name") == "paas") return network_id(net);
    }
    if (list.size() == 1) return network_id(list[0]);
    if (list.empty()) return cli_error(ErrorKind::Usage, "no network in this project — create one first or pass --network");
    return cli_error(ErrorKind::Usage, "multiple networks — pass --network");
}

std::expected<std::string, CliError> resolve_network(const ApiClient& client, std::string_view project,
                                                     const std::optional<std::string>& reference) {
    const auto answer = api_get(client, api_path("/v1/projects/{}/networks", {project}));
    if (!answer) return std::unexpected(answer.error());
    return choose_network(*answer, project, reference);
}

std::string scope_heading(const ApiClient& client, std::string_view title, std::string_view project) {
    std::optional<std::string> name;
    std::optional<std::string> org;
    // A failed project GET is not an error: the heading falls back to the bare project reference.
    if (const auto doc = api_get(client, api_path("/v1/projects/{}", {project}))) {
        name = text_member(*doc, "/spec/name");
        org = text_member(*doc, "/spec/org");
    }
    // Each name is escaped on its own: the heading is one line whatever the server sends.
    const std::string project_label = (name && *name != project)
                                          ? escape_controls(*name) + " (" + escape_controls(project) + ")"
                                          : escape_controls(project);

    std::optional<std::string> org_label;
    if (org) {
        if (const auto doc = api_get(client, api_path("/v1/orgs/{}", {*org}))) org_label = text_member(*doc, "/spec/name");
        // If the org document gives no name, an "org_" prefix is stripped from the org id, so
        // "org_acme" shows as "acme". Other ids omit the org part.
        if (!org_label && org->starts_with("org_")) org_label = org->substr(4);
    }
    // With title "Apps", org label "acme" and project label "Shop (prj_1)", this yields "Apps in
    // acme / Shop (prj_1)".
    if (org_label) return std::string(title) + " in " + escape_controls(*org_label) + " / " + project_label;
    return std::string(title) + " in " + project_label;
}

}  // namespace quarn
