// `app secrets`: an app's secret environment, kept by the platform in one secret named
// "app-{app}", written whole and rolled out by a redeploy unless staged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

using SecretValues = std::map<std::string, std::string>;

CliResult run_secrets(const Cli& cli, const std::optional<SecretsCommand>& verb, const OutputContext& ctx);

// GET /v1/projects/{project}/secrets.
ApiResult list_secrets(const ApiClient& client, std::string_view project);
// The reveal action of the secret `secret_id`: its answer holds the values under "data".
ApiResult reveal_secret(const ApiClient& client, std::string_view project, std::string_view secret_id);
// The secret's current values; empty when it does not exist. A reveal answer that is not
// an object of string values is an error, never "no values".
std::expected<SecretValues, CliError> fetch_secret_values(const ApiClient& client, std::string_view project,
                                                          std::string_view name);
// Writes the whole map: created, updated, or deleted when empty.
CliResult put_secret(const ApiClient& client, std::string_view project, std::string_view name,
                     const SecretValues& values);
// KEY=VALUE lines of a .env file: comments, blank lines and lines without "=" skipped,
// key and value trimmed, double quotes around the value removed. Returns the count.
std::size_t parse_env_lines(std::string_view text, SecretValues& into);

}  // namespace quarn
