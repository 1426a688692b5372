// The `projects` commands: list the organisations' projects, save the default project.
#include <filesystem>
#include <vector>

#include "api.hpp"
#include "context.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "table.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// The id is what the projects request and each row's "org" field carry; the name only heads the
// org's table in human mode.
struct Org {
    std::string id;
    std::string name;
};

// An organisation without a string id cannot be asked for its projects, so it is left out.
std::optional<Org> org_id_and_name(const JsonValue& item) {
    // A missing name falls back to the id, so an org with id "acme" and no "/spec/name" gives
    // Org{"acme", "acme"}.
    auto id = text_member(item, "/metadata/id");
    if (!id) return std::nullopt;
    auto name = text_member(item, "/spec/name");
    return Org{*id, name ? std::move(*name) : *id};
}

// Makes one request for the organisations, then one per organisation, all before anything is
// printed. A failure in any of them returns that error with no output. An answer that is not an
// array counts as no orgs or no projects, not as an error.
CliResult run_projects_list(const Globals& g, const projects_cmd::List&, const OutputContext& ctx) {
    auto client = api_connect(g.api);
    if (!client) return std::unexpected(client.error());
    const auto orgs_answer = api_get(*client, "/v1/orgs");
    if (!orgs_answer) return std::unexpected(orgs_answer.error());

    std::vector<Org> orgs;
    if (orgs_answer->is_array()) {
        for (const auto& item : *orgs_answer) {
            if (auto org = org_id_and_name(item)) orgs.push_back(std::move(*org));
        }
    }

    // The flat rows are both the JSON envelope and the source of the human tables, which pick them
    // back out by their "org" field.
    JsonValue rows = JsonValue::array();
    for (const auto& org : orgs) {
        const auto projects = api_get(*client, api_path("/v1/orgs/{}/projects", {org.id}));
        if (!projects) return std::unexpected(projects.error());
        if (!projects->is_array()) continue;
        for (const auto& p : *projects) {
            JsonValue row = JsonValue::object();
            row["org"] = org.id;
            row["orgName"] = org.name;
            // A project without a text id is kept with slug "?", and one without a name gets an
            // empty name. An org without an id, by contrast, is dropped.
            row["slug"] = text_member(p, "/metadata/id").value_or("?");
            row["name"] = text_member(p, "/spec/name").value_or("");
            rows.push_back(std::move(row));
        }
    }

    if (!ctx.json) {
        print_human(ctx, "Projects");
        for (const auto& org : orgs) {
            print_human(ctx, escape_controls(org.name));
            Table table;
            table.headers = header_cells({"SLUG", "NAME"});
            for (const auto& row : rows) {
                // Rows are matched by org id, so two orgs with the same id would each list the
                // rows fetched for both.
                if (const std::string* row_org = string_at(row, "/org"); row_org == nullptr || *row_org != org.id) continue;
                table.rows.push_back({cell(text_member(row, "/slug").value_or("?")),
                                      cell(text_member(row, "/name").value_or(""))});
            }
            // An org whose projects answer held no rows still gets its heading and the indented
            // "No projects." line.
            print_human(ctx, table.render("  No projects."));
            print_human(ctx, "");
        }
    }
    // Runs in both modes; the rows array is the envelope even after the human tables were printed.
    emit_ok(ctx, std::move(rows));
    return {};
}

// Only writes the local context file; the project name is not checked against the server. The
// parent directory is created first because it may not exist yet.
CliResult run_projects_use(const Globals&, const projects_cmd::Use& verb, const OutputContext& ctx) {
    const std::string& project = verb.project;
    const auto path = context_path();
    if (!path) return cli_error(ErrorKind::Failure, "HOME not set");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    // create_directories reports failure through ec rather than throwing, and a directory that
    // already exists is no error.
    if (ec) return cli_error(ErrorKind::Failure, ec.message());

    if (auto w = write_file_in_place(*path, context_to_text(project), 0666); !w)
        return cli_error(ErrorKind::Failure, "cannot write " + utf8_lossy(*path) + ": " + w.error());

    print_human(ctx, "✓ Default project set to " + escape_controls(project) + ".");
    emit_ok(ctx, JsonValue{{"project", project}});
    return {};
}

}  // namespace

// A projects group with no verb given runs List.
CliResult run_projects(const Globals& g, const cmd::Projects& group, const OutputContext& ctx) {
    return std::visit(Overloaded{
                          [&](const projects_cmd::Use& v) { return run_projects_use(g, v, ctx); },
                          [&](const projects_cmd::List& v) { return run_projects_list(g, v, ctx); },
                      },
                      group.command.value_or(projects_cmd::List{}));
}

}  // namespace quarn
