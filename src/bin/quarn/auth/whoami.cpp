// `auth whoami`: the saved sign-in, the account's label and how the stored session stands.
#include <algorithm>
#include <cstdint>

#include "auth/auth.hpp"
#include "credentials.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace quarn {

// Resolves the saved sign-in, with `--api` as the base override when given; no credentials at all
// is an Auth error carrying the shared not-logged-in message.
CliResult run_whoami(const Globals& g, const auth_cmd::Whoami&, const OutputContext& ctx) {
    const auto override_base = g.api ? std::optional<std::string_view>(*g.api) : std::nullopt;
    const auto creds = Credentials::resolve(override_base);
    if (!creds) return cli_error(ErrorKind::Auth, kNotLoggedInMessage);

    // A service-account key skips both the `/v1/me` lookup and the session report, so its JSON
    // carries only `api` and `mode`.
    if (creds->is_service_account()) {
        print_human(ctx, "Account:  service-account key (QUARN_API_TOKEN)");
        print_human(ctx, "API:      " + escape_controls(creds->api_base));
        emit_ok(ctx, {{"api", creds->api_base}, {"mode", "service-account-key"}});
        return {};
    }

    std::optional<JsonValue> me;
    // The label lookup is best effort: a failed connection or a failed GET leaves `me` empty, the
    // label stays absent and the command still succeeds.
    if (auto client = api_connect(g.api)) {
        if (auto r = api_get(*client, "/v1/me")) me = std::move(*r);
    }
    std::optional<std::string> label;
    if (me) label = account_label(*me, creds->account);
    const std::string account = escape_controls(creds->account);
    print_human(ctx, label ? "Account:  " + escape_controls(*label) + "  (" + account + ")" : "Account:  " + account);
    print_human(ctx, "API:      " + escape_controls(creds->api_base));

    // From the token read before any refresh: this says how the stored session stood.
    JsonValue expires = nullptr;
    std::string state = "unknown";
    std::string line = "Session:  unknown";
    if (const auto exp = jwt_exp(creds->session_token)) {
        // `now_secs` is unsigned, so it is clamped to INT64_MAX first; otherwise the cast could
        // wrap a huge value into a negative `now`.
        const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_secs(), INT64_MAX));
        std::int64_t remaining = 0;
        // Saturating on overflow keeps `remaining` at or below zero, so such a token still lands
        // in the expired branch.
        if (__builtin_sub_overflow(*exp, now, &remaining)) remaining = INT64_MIN;  // only a far-past exp
        expires = remaining;
        if (remaining <= 0) {
            state = "expired";
            line = "Session:  expired (will refresh on next use)";
        } else {
            state = "valid";
            // Whole minutes, truncated: 119 seconds left prints "1m", and 59 seconds prints "0m"
            // while the state is still "valid".
            line = "Session:  valid for " + std::to_string(remaining / 60) + "m (auto-refreshes)";
        }
    }
    print_human(ctx, line);
    // `expires_in_secs` stays null when the token has no readable exp, and `label` is null when
    // the lookup gave none, so JSON readers must handle both nulls.
    emit_ok(ctx, {{"account", creds->account},
                  {"api", creds->api_base},
                  {"expires_in_secs", expires},
                  {"label", label ? JsonValue(*label) : JsonValue(nullptr)},
                  {"mode", "session"},
                  {"session", state}});
    return {};
}

}  // namespace quarn
