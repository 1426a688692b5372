/*
 * Implements the app secrets verbs. Each verb resolves the app by name, then reads, changes and
 * writes back the single secret named "app-" plus the app name. Set, unset and import share
 * change_values, which does four things in order: it fetches the current values, lets a
 * verb-specific lambda edit them and name the action, puts the full map back, and hands over to
 * after_secrets_change. That step either reports a staged change or redeploys the app from
 * app.toml when the file describes this same app. List reads only key names, and parse_env_lines
 * turns .env text into pairs for import.
 */
#include "app/secrets.hpp"

#include <functional>

#include "app_toml.hpp"
#include "app/apps.hpp"
#include "context.hpp"
#include "app/spec.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "util.hpp"
#include "util/stdin.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// For app "web" the secret is "app-web"; every verb reaches the secret through this name.
std::string secret_name(std::string_view app) { return "app-" + std::string(app); }

CliResult after_secrets_change(const Target& t, bool stage, const OutputContext& ctx, const std::string& action) {
    if (stage) {
        print_human(ctx, "✓ Secrets " + action + " (staged — deploy to apply).");
        emit_ok(ctx, JsonValue{{"app", t.app}, {"staged", true}});
        return {};
    }
    const std::string hint = "✓ Secrets " + action + ". Run `quarn app deploy` to roll the change out.";
    auto doc = load_app_toml();
    // Only the app whose secret changed is redeployed, and only from a spec that can be
    // built without pushing a site.
    std::optional<JsonValue> spec;
    // A spec is built only when app.toml is loaded and names this app, and not for a static app
    // without a non-blank [deploy].image. In that case build_deploy_spec would have no artifact to
    // post.
    if (doc && doc->app == t.app && !(doc->kind == "static" && (!doc->deploy.image || is_blank(*doc->deploy.image)))) {
        auto built = build_deploy_spec(*doc, std::nullopt);
        if (!built) return std::unexpected(built.error());
        spec = std::move(*built);
    }
    // Without a spec nothing is posted, and the user is told to deploy by hand.
    if (!spec) {
        print_human(ctx, hint);
    } else {
        auto posted = api_post_status(t.client, api_path("/v1/projects/{}/apps", {t.project}), *spec);
        if (!posted) return posted;
        print_human(ctx, "✓ Secrets " + action + "; redeploying.");
    }
    emit_ok(ctx, JsonValue{{"app", t.app}, {"applied", true}});
    return {};
}

CliResult list_keys(const Target& t, const OutputContext& ctx) {
    auto list = list_secrets(t.client, t.project);
    if (!list) return std::unexpected(list.error());
    JsonValue keys = JsonValue::array();
    // An app with no secret yet, or a secret without keys, lists as an empty array rather than
    // failing.
    if (const JsonValue* item = find_listed(*list, secret_name(t.app), kByName))
        if (const JsonValue* spec = member_at(*item, "/spec/keys")) keys = *spec;
    if (keys.is_array())
        for (const auto& key : keys) print_human(ctx, escape_controls(text_member(key, "").value_or("")));
    emit_ok(ctx, JsonValue{{"app", t.app}, {"keys", std::move(keys)}});
    return {};
}

}  // namespace

std::size_t parse_env_lines(std::string_view text, SecretValues& into) {
    // Editors on some systems start a UTF-8 file with a byte order mark; it is no part of a key.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t count = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view line = trim_ws(raw);
        // Lines that are blank or start with '#' after trimming are skipped; a '#' later in a line
        // stays part of the value.
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The line splits at the first '=', so A=b=c gives key A and value b=c. Every leading and
        // trailing double quote is then stripped, so ""abc" becomes abc, while single quotes are
        // kept.
        std::string_view value = trim_ws(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        // A repeated key overwrites the earlier value, yet each occurrence is counted, so two
        // lines for A give a count of 2.
        into[std::string(trim_ws(line.substr(0, eq)))] = std::string(value);
        ++count;
    }
    return count;
}

namespace {

// The target of a secrets verb: the app as named, its id not looked up.
std::expected<Target, CliError> secrets_target(const Globals& g) { return open_target(g, Reach::AppName); }

// The app's secret values after `change`, written whole, then rolled out unless staged.
CliResult change_values(const Target& t, bool stage, const OutputContext& ctx,
                        const std::function<std::expected<std::string, CliError>(SecretValues&)>& change) {
    // The whole map is fetched, edited and put back. A lambda that fails writes nothing and leaves
    // the secret as it was.
    const std::string name = secret_name(t.app);
    auto values = fetch_secret_values(t.client, t.project, name);
    if (!values) return std::unexpected(values.error());
    auto action = change(*values);
    if (!action) return std::unexpected(action.error());
    if (auto put = put_secret(t.client, t.project, name, *values); !put) return put;
    return after_secrets_change(t, stage, ctx, *action);
}

}  // namespace

CliResult run_secrets_list(const Globals& g, const secrets_cmd::List&, const OutputContext& ctx) {
    auto t = secrets_target(g);
    if (!t) return std::unexpected(t.error());
    return list_keys(*t, ctx);
}

CliResult run_secrets_set(const Globals& g, const secrets_cmd::Set& set, const OutputContext& ctx) {
    auto t = secrets_target(g);
    if (!t) return std::unexpected(t.error());
    return change_values(*t, set.stage, ctx, [&](SecretValues& values) -> std::expected<std::string, CliError> {
        for (std::size_t n = 0; n < set.pairs.size(); ++n) {
            const std::string& pair = set.pairs[n];
            const auto eq = pair.find('=');
            // Named by its place: a value typed without its key must not reach a log.
            if (eq == std::string::npos)
                return cli_error(ErrorKind::Usage,
                                 "bad KEY=VALUE (argument " + std::to_string(n + 1) + "): expected KEY=VALUE");
            // Split at the first '=', so KEY=a=b stores a=b; an empty key such as "=x" is stored
            // as given.
            values[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        // The count is of arguments, including repeats of the same key.
        return "set " + std::to_string(set.pairs.size()) + " key(s)";
    });
}

CliResult run_secrets_unset(const Globals& g, const secrets_cmd::Unset& unset, const OutputContext& ctx) {
    auto t = secrets_target(g);
    if (!t) return std::unexpected(t.error());
    return change_values(*t, unset.stage, ctx, [&](SecretValues& values) -> std::expected<std::string, CliError> {
        // Removing an absent key fails with NotFound, so the secret is not rewritten.
        if (values.erase(unset.key) == 0) return cli_error(ErrorKind::NotFound, "no such secret key '" + unset.key + "'");
        return "unset '" + escape_controls(unset.key) + "'";
    });
}

CliResult run_secrets_import(const Globals& g, const secrets_cmd::Import& import, const OutputContext& ctx) {
    // The input is taken before anything is asked of the platform.
    auto input = read_stdin_all();
    if (!input) return cli_error(ErrorKind::Failure, input.error());
    auto t = secrets_target(g);
    if (!t) return std::unexpected(t.error());
    // The import merges into the current values, so keys absent from the input keep their stored
    // values.
    return change_values(*t, import.stage, ctx, [&](SecretValues& values) -> std::expected<std::string, CliError> {
        return "imported " + std::to_string(parse_env_lines(*input, values)) + " key(s)";
    });
}

CliResult run_secrets(const Globals& g, const app_cmd::Secrets& group, const OutputContext& ctx) {
    // With no verb given the group runs list.
    return std::visit(
        Overloaded{
            [&](const secrets_cmd::List& v) { return run_secrets_list(g, v, ctx); },
            [&](const secrets_cmd::Set& v) { return run_secrets_set(g, v, ctx); },
            [&](const secrets_cmd::Unset& v) { return run_secrets_unset(g, v, ctx); },
            [&](const secrets_cmd::Import& v) { return run_secrets_import(g, v, ctx); },
        },
        group.command.value_or(secrets_cmd::List{}));
}

}  // namespace quarn
