/*
 * Talks to the platform's secret endpoints, where a secret is addressed by id. Both the whole-map
 * read and the whole-map write first list the project's secrets and look the name up, then reveal,
 * patch, create or delete by that id. fetch_secret_values and put_secret pair up for a
 * read-modify-write of every key of one secret. That is why the reveal is read exactly and why any
 * value that is not a string stops the read instead of being dropped. put_secret picks its request
 * from whether the name exists and whether the map is empty.
 */
#include "secrets_api.hpp"

#include "json.hpp"
#include "util.hpp"

namespace quarn {

namespace {

// The id of the secret named `name`, found by its name alone.
std::expected<std::optional<std::string>, CliError> secret_id(const ApiClient& client, std::string_view project,
                                                              std::string_view name) {
    // The lookup lists every secret of the project. An empty result from find_id means no secret
    // has that name, and the quoted name is what it is given as the label.
    auto list = list_secrets(client, project);
    if (!list) return std::unexpected(list.error());
    return find_id(*list, name, "secret '" + std::string(name) + "'", kByName);
}

// Every pair becomes a string member; the map's keys are unique, so none is overwritten.
JsonValue data_of(const SecretValues& values) {
    JsonValue data = JsonValue::object();
    for (const auto& [k, v] : values) data[k] = v;
    return data;
}

// Read exactly: the values go back to the platform on the next write.
std::expected<std::optional<JsonValue>, CliError> reveal_exact(const ApiClient& client, std::string_view project,
                                                               std::string_view secret_id) {
    // The reveal is a POST with an empty object body. An empty optional in the result stands for
    // an answer that is not valid UTF-8.
    return api_post_exact(client, api_path("/v1/projects/{}/secrets/{}/reveal", {project, secret_id}),
                          JsonValue::object());
}

}  // namespace

ApiResult list_secrets(const ApiClient& client, std::string_view project) {
    return api_get(client, api_path("/v1/projects/{}/secrets", {project}));
}

ApiResult reveal_secret(const ApiClient& client, std::string_view project, std::string_view secret_id) {
    auto revealed = reveal_exact(client, project, secret_id);
    if (!revealed) return std::unexpected(revealed.error());
    // The public reveal turns that empty optional into an error, so its callers only ever get a
    // parsed answer.
    if (!*revealed) return cli_error(ErrorKind::Failure, "bad response: the reveal answer is not valid UTF-8");
    return std::move(**revealed);
}

std::expected<SecretValues, CliError> fetch_secret_values(const ApiClient& client, std::string_view project,
                                                          std::string_view name) {
    auto id = secret_id(client, project, name);
    if (!id) return std::unexpected(id.error());
    // A name with no secret yields an empty map, and no reveal is made.
    if (!*id) return SecretValues{};
    auto revealed = reveal_exact(client, project, **id);
    if (!revealed) return std::unexpected(revealed.error());
    const CliError malformed{"the reveal answer for secret '" + std::string(name) +
                                 "' is not an object of string values; nothing was changed",
                             ErrorKind::Failure};
    // Not valid UTF-8: some value is no string of text, and writing it back would change it.
    const JsonValue* data = *revealed ? member_at(**revealed, "/data") : nullptr;
    // A missing or non-object "data" is the malformed error too, so a broken answer can't pass for
    // a secret with no keys.
    if (data == nullptr || !data->is_object()) return std::unexpected(malformed);
    SecretValues values;
    for (const auto& [key, value] : data->items()) {
        const std::string* text = string_at(value, "");
        // One non-string value, such as a number or null, fails the whole read. Skipping it would
        // make the next put_secret drop that key.
        if (text == nullptr) return std::unexpected(malformed);
        values[key] = *text;
    }
    return values;
}

CliResult put_secret(const ApiClient& client, std::string_view project, std::string_view name,
                     const SecretValues& values) {
    auto id = secret_id(client, project, name);
    if (!id) return std::unexpected(id.error());
    // An empty map deletes the secret, or does nothing when there is none: {} for a name with no
    // secret returns success without any request.
    if (values.empty()) {
        if (!*id) return {};
        return api_delete_status(client, api_path("/v1/projects/{}/secrets/{}", {project, **id}));
    }
    // An update sends only the data; a create also sends the name, since the secret does not exist
    // yet.
    if (*id)
        return api_patch_status(client, api_path("/v1/projects/{}/secrets/{}", {project, **id}),
                                JsonValue{{"spec", {{"data", data_of(values)}}}});
    return api_post_status(client, api_path("/v1/projects/{}/secrets", {project}),
                           JsonValue{{"spec", {{"data", data_of(values)}, {"name", std::string(name)}}}});
}

}  // namespace quarn
