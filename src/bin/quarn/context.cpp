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

std::expected<std::string, CliError> non_blank(std::optional<std::string> chosen, const char* message) {
    if (!chosen || is_blank(*chosen)) return cli_error(ErrorKind::Usage, message);
    return std::move(*chosen);
}

}  // namespace

std::optional<std::string> context_path() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return (std::filesystem::path(*home) / ".config" / "quarn" / "context.json").string();
}

std::string context_to_text(std::string_view project) {
    return "{\n  \"project\": " + dump_json(JsonValue(std::string(project))) + "\n}";
}

std::optional<std::string> context_project_from_text(std::string_view text) {
    return text_member(parse_json(text), "/project");
}

std::optional<std::string> saved_project() {
    const auto p = context_path();
    if (!p) return std::nullopt;
    const auto text = read_file(*p);
    if (!text) return std::nullopt;
    return context_project_from_text(*text);
}

std::expected<std::string, CliError> resolve_project(const Cli& cli, const std::optional<AppToml>& app_toml) {
    std::optional<std::string> chosen;
    if (cli.project) {
        chosen = cli.project;
    } else if (app_toml && app_toml->project) {
        chosen = app_toml->project;
    } else {
        chosen = saved_project();
    }
    return non_blank(std::move(chosen), kNoProject);
}

std::expected<std::string, CliError> resolve_app(const Cli& cli, const std::optional<AppToml>& app_toml) {
    std::optional<std::string> chosen;
    if (cli.app) {
        chosen = cli.app;
    } else if (app_toml) {
        chosen = app_toml->app;
    }
    return non_blank(std::move(chosen), kNoApp);
}

std::expected<std::string, CliError> resolve_item_id(const ApiClient& client, std::string_view project,
                                                     std::string_view collection, std::string_view noun,
                                                     std::string_view reference) {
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
    const JsonValue empty = JsonValue::array();
    const JsonValue& list = answer.is_array() ? answer : empty;
    auto network_id = [](const JsonValue& net) {
        return required_id(net, "network '" + text_member(net, "/spec/name").value_or("?") + "'");
    };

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
        if (!org_label && org->starts_with("org_")) org_label = org->substr(4);
    }
    if (org_label) return std::string(title) + " in " + escape_controls(*org_label) + " / " + project_label;
    return std::string(title) + " in " + project_label;
}

}  // namespace quarn
