// What the auth group's own files share; included by them alone (auth/auth.cpp, auth/login.cpp,
// auth/pairing.cpp): the requests of signing in and out, which carry no session token and
// whose bodies keep their members' order (dump_json_in_order).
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

}  // namespace quarn::auth_local
