// What the db group's own files share (db/db.cpp, db/create.cpp, db/failover.cpp): the
// target of a verb, the instances' paths and lookup, and the verbs the dispatcher calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn::db_local {

// What every db verb needs: the project and a client; no app.
struct DbTarget {
    std::string project;
    ApiClient client;
};

// The platform secret that holds the connection URI of the database `name`.
std::string secret_name(std::string_view name);

std::string instances_path(std::string_view project);
std::string instance_path(std::string_view project, std::string_view id);

// The id of the database named (or id'd) `name`; kind NotFound when there is none.
std::expected<std::string, CliError> existing_instance_id(const ApiClient& client, std::string_view project,
                                                          std::string_view name);

CliResult db_create(const DbTarget& t, const db_cmd::Create& args, const OutputContext& ctx);
// `on` is the STATE already read by parse_failover_state.
CliResult db_failover(const DbTarget& t, const db_cmd::Failover& args, bool on, const OutputContext& ctx);

}  // namespace quarn::db_local
