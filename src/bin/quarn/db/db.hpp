// `db`: managed databases ordered from the project's service catalog, reached through a
// private endpoint in one of its networks, their connection URI kept in the platform
// secret "svc-{name}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "api.hpp"
#include "globals.hpp"
#include "out.hpp"
#include "table.hpp"
#include "tree.hpp"
#include "wait.hpp"

namespace quarn {

// The URI in the credential secret "svc-{name}" (empty when it holds none yet); kind
// NotFound while the secret or its id is missing.
std::expected<std::string, CliError> fetch_db_uri(const ApiClient& client, std::string_view project,
                                                  std::string_view name);
// An endpoint's /spec/network when that is a string.
std::optional<std::string> endpoint_network(const JsonValue& endpoint);

// The URI with the password of its user information written "****"
// (scheme://user:****@host/…), and the value of each query parameter named password,
// pass, pwd or secret (any case) too; a user information without a password is masked
// whole, and a text that is not scheme://… is masked entirely. Never shows less than it hides.
std::string mask_uri_password(std::string_view uri);

// The order of `create`: {"spec": {"name", "offering", "plan", "params"?}}.
JsonValue db_order_body(const db_cmd::Create& args, std::string_view offering_id);
// The PATCH body of `failover`.
JsonValue failover_body(bool on, std::optional<std::uint64_t> after);
// `on` or `off` from the STATE words (trimmed, ASCII lower-cased); kind Usage otherwise.
std::expected<bool, CliError> parse_failover_state(std::string_view state);

// The row of `db list` for one instance: NAME, PHASE and the vip of its first endpoint
// among `endpoints` ("-" without one).
std::vector<Cell> db_list_row(const JsonValue& instance, const JsonValue& endpoints);

// The verbs, each on the project's Target (context.hpp); a refusal that needs no platform
// comes before any request, a session refresh included.
CliResult run_db_list(const Globals& g, const db_cmd::List& verb, const OutputContext& ctx);
CliResult run_db_create(const Globals& g, const db_cmd::Create& verb, const OutputContext& ctx);
CliResult run_db_uri(const Globals& g, const db_cmd::Uri& verb, const OutputContext& ctx);
CliResult run_db_attach(const Globals& g, const db_cmd::Attach& verb, const OutputContext& ctx);
CliResult run_db_failover(const Globals& g, const db_cmd::Failover& verb, const OutputContext& ctx);
CliResult run_db_destroy(const Globals& g, const db_cmd::Destroy& verb, const OutputContext& ctx);

// One round of the provisioning wait: the instance and its endpoints.
struct DbProbe {
    JsonValue instance;
    JsonValue endpoints;
};
// The seams of the provisioning wait: one round of requests, a sleep, the clock (now_secs).
using DbWaitSteps = WaitSteps<DbProbe, std::uint64_t>;
// Polls every 2 seconds for up to 180 seconds until the instance is "Ready" with a vip on
// its first endpoint, which it returns; "Failed" is kind Failure, the deadline kind
// DeployFailed, a failed round its own error. Prints nothing.
std::expected<std::string, CliError> wait_for_db(const DbWaitSteps& steps, std::string_view name);

}  // namespace quarn
