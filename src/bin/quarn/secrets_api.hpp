// The platform's secrets endpoints, for every group that keeps values in a secret (the app's
// environment, a database's credential): list, reveal, read whole and write whole.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "api.hpp"

namespace quarn {

using SecretValues = std::map<std::string, std::string>;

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

}  // namespace quarn
