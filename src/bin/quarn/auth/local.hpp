// What the auth group's own files share; included by them alone (auth/auth.cpp, auth/login.cpp,
// auth/pairing.cpp): the requests of signing in and out, which carry no session token and
// whose bodies keep their members' order.
#pragma once

#include <string>

#include "api.hpp"
#include "json.hpp"
#include "net/http.hpp"

namespace quarn::auth_local {

// A client for `base` without a session token, with the sign-in time-out.
ApiClient signin_client(std::string base);
// A POST of the JSON `body` to `url`, for api_exchange (which keeps its redirects on the origin).
net::Request json_post(std::string url, std::string body);
// The compact text of a request body, its members in the order they were added.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace quarn::auth_local
