// Signing in (service-account key, browser with loopback callback, remote pairing),
// whoami, logout, docker wiring, and the pure pieces of each that tests reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "globals.hpp"
#include "net/http.hpp"
#include "out.hpp"
#include "tree.hpp"
#include "wait.hpp"

namespace quarn {

// ---- login ----

CliResult run_login(const Globals& g, const auth_cmd::Login& verb, const OutputContext& ctx);
// Asks /v1/me who the session belongs to (a failure only loses the label), stores the
// session and reports the login.
CliResult finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                       const std::string& account, const OutputContext& ctx);
// The first non-blank of displayName, display_name, username, email (trimmed), else `account`.
std::string account_label(const JsonValue& me, std::string_view account);

// ---- browser callback ----

struct CallbackValues {
    std::optional<std::string> token, refresh, account, error;
};

// The second word of the request's first line, or empty.
std::string request_target(std::string_view request);
// "token", "refresh", "account" and "error" from a query string; later pieces win.
CallbackValues parse_callback_query(std::string_view query);
// The page answered for a callback that carries these values.
std::string callback_message(const CallbackValues& values);
inline constexpr std::string_view kUnexpectedCallback = "Unexpected callback. You can close this tab.";
// The whole HTTP response carrying the small page with `message`.
std::string callback_response(std::string_view message);

// ---- pairing ----

struct PairResp {
    std::string pairing_id, secret, verification_url;
    std::uint64_t interval = 0, expires_in = 0;
};
struct ClaimResp {
    std::string status;
    std::optional<std::string> token, refresh, account;
};

std::string pair_request_body(const OptText& email, std::string_view client_info);
std::string claim_request_body(const PairResp& pair, const std::optional<std::string>& user_code);
// The error names what is wrong without quoting the body.
std::expected<PairResp, std::string> parse_pair_response(std::string_view body);
std::expected<ClaimResp, std::string> parse_claim_response(std::string_view body);
// The server's interval held to 1..10 seconds; its validity held to 30..1800 seconds.
std::chrono::seconds poll_interval(std::uint64_t interval);
std::chrono::seconds pairing_lifetime(std::uint64_t expires_in);

CliResult run_pairing(const ApiClient& client, const OptText& email, const OutputContext& ctx);

// The seams of the pairing wait: one claim request with this body (the answer, or why none
// came), the code the user types (absent when it cannot be read), a sleep, the clock.
struct PairingSteps {
    std::function<std::expected<net::Response, Unanswered>(std::string body)> claim;
    std::function<std::optional<std::string>()> read_code;
    std::function<void(std::chrono::seconds)> sleep;
    std::function<WaitClock::time_point()> now;
};
// Claims until the sign-in completes (the "ready" claim, its token, refresh and account all
// there), is declined, expires (410) or outlives the pairing's lifetime, or a claim cannot be
// read. "pending" and a failed claim wait the server's interval (a failed one not while the
// user types codes); a 403 asks for the code; "code_ready" asks for it once.
std::expected<ClaimResp, CliError> wait_for_pairing(const PairingSteps& steps, const PairResp& pair,
                                                    const OutputContext& ctx);

// ---- whoami, logout, docker ----

CliResult run_whoami(const Globals& g, const auth_cmd::Whoami& verb, const OutputContext& ctx);
CliResult run_logout(const Globals& g, const auth_cmd::Logout& verb, const OutputContext& ctx);
CliResult run_docker(const Globals& g, const auth_cmd::Docker& verb, const OutputContext& ctx);

// ~/.docker/config.json; absent without a home directory.
std::optional<std::string> docker_config_path();
// The registry's host name as the helper compares it: no scheme, no path, lower case.
std::string registry_host_key(std::string_view address);
// Whether the helper answers `get` for `address`: the platform registry, or a host that
// `config` (docker's config.json document) maps to "quarn" under credHelpers. An address
// whose key is not `host[:port]` is no registry and is never served.
bool helper_serves(std::string_view address, const JsonValue& config);
// `config` with credHelpers[registry] = "quarn"; a credHelpers that is not an object is replaced.
JsonValue with_cred_helper(JsonValue config, const std::string& registry);
// Pretty JSON as docker's file is written: two-space indent, sorted keys, no final newline.
std::string docker_config_text(const JsonValue& config);
// The text of an existing config.json with credHelpers[registry] = "quarn"; the error says
// why the file cannot be changed without losing what it holds (not JSON, not an object, or
// something that would not be written back as it is).
std::expected<std::string, std::string> merged_docker_config(std::string_view text, const std::string& registry);

}  // namespace quarn
