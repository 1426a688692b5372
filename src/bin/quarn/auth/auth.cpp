// The auth group's dispatcher, `auth logout`, and the sign-in requests that logout, login and
// the pairing share. Login and its two flows are in login.cpp and pairing.cpp, whoami in
// whoami.cpp, the docker wiring in docker.cpp.
#include "auth/auth.hpp"

#include <chrono>

#include "auth/local.hpp"
#include "credentials.hpp"
#include "handlers.hpp"

namespace quarn {

namespace auth_local {

ApiClient signin_client(std::string base) {
    constexpr std::chrono::seconds kHttpTimeout{30};
    return ApiClient{std::move(base), "", net::HttpClient(net::ClientOptions{.timeout = kHttpTimeout})};
}

net::Request json_post(std::string url, std::string body) {
    net::Request req;
    req.method = net::Method::Post;
    req.url = std::move(url);
    req.body = std::move(body);
    req.content_type = "application/json";
    return req;
}

}  // namespace auth_local

CliResult run_logout(const Globals&, const auth_cmd::Logout&, const OutputContext& ctx) {
    if (const auto creds = Credentials::load(); creds && !creds->refresh_token.empty()) {
        nlohmann::ordered_json body = {{"refresh_token", creds->refresh_token}};
        const ApiClient client = auth_local::signin_client(creds->api_base);
        // Revoking is best effort: a refused base sends nothing, and the answer does not matter.
        (void)api_exchange(client,
                           auth_local::json_post(api_url(client.base, "/v1/auth/cli/logout"),
                                                 dump_json_in_order(body)),
                           false);
    }
    if (auto cleared = Credentials::clear(); !cleared)
        return cli_error(ErrorKind::Failure, "could not clear credentials: " + cleared.error());
    print_human(ctx, "✓ Logged out.");
    emit_ok(ctx, {{"logged_out", true}});
    return {};
}

CliResult run_auth(const Globals& g, const cmd::Auth& group, const OutputContext& ctx) {
    return std::visit(Overloaded{
                          [&](const auth_cmd::Login& v) { return run_login(g, v, ctx); },
                          [&](const auth_cmd::Logout& v) { return run_logout(g, v, ctx); },
                          [&](const auth_cmd::Whoami& v) { return run_whoami(g, v, ctx); },
                          [&](const auth_cmd::Docker& v) { return run_docker(g, v, ctx); },
                      },
                      group.command);
}

}  // namespace quarn
