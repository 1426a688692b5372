// What the db group's own files share (db/db.cpp, db/create.cpp, db/failover.cpp): the
// instances' paths and lookup.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api.hpp"
#include "out.hpp"

namespace quarn::db_local {

// The platform secret that holds the connection URI of the database `name`.
std::string secret_name(std::string_view name);

std::string instances_path(std::string_view project);
std::string instance_path(std::string_view project, std::string_view id);

// The id of the database named (or id'd) `name`; kind NotFound when there is none.
std::expected<std::string, CliError> existing_instance_id(const ApiClient& client, std::string_view project,
                                                          std::string_view name);

}  // namespace quarn::db_local
