// `auth login`: a service-account key, else one of the two sign-in flows (the browser with
// its loopback callback here, the pairing in pairing.cpp), then the session saved.
#include <cstdlib>

#include "auth/auth.hpp"
#include "auth/local.hpp"
#include "credentials.hpp"
#include "json.hpp"
#include "net/listener.hpp"
#include "platform.hpp"
#include "util.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// The time-out passed to next_request for each connection while waiting for the browser callback.
constexpr std::chrono::seconds kCallbackReadTimeout{10};

// Matches the C isspace set in the "C" locale, without depending on the current locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Sixteen random bytes become 32 lower-case hex characters. When the platform cannot supply
// randomness the login stops rather than using a guessable callback path.
std::optional<std::string> random_state() {
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) return std::nullopt;
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The state is embedded in the callback path, so only a redirect carrying it ends the wait. Every
// other request gets the "unexpected" page and the loop continues. The first matching request ends
// the loop even if it carries no tokens.
CliResult run_browser_login(const std::string& base, const OptText& email, const OutputContext& ctx) {
    auto listener = net::LoopbackListener::open();
    if (!listener) return cli_error(ErrorKind::Failure, "cannot bind loopback: " + listener.error());
    const auto port = listener->port();
    if (!port) return cli_error(ErrorKind::Failure, port.error());
    const auto state = random_state();
    if (!state) return cli_error(ErrorKind::Failure, "cannot generate a random callback state");

    const std::string callback_path = "/callback/" + *state;
    const std::string callback = "http://127.0.0.1:" + std::to_string(*port) + callback_path;
    // urlencode keeps the callback's ':', '/' and any '?' inside the one return_to parameter.
    std::string signin = base + "/v1/auth/cli/hrd?return_to=" + urlencode(callback);
    if (email) signin += "&login_hint=" + urlencode(*email);

    print_human(ctx, "Opening your browser to sign in…");
    print_human(ctx, "If it doesn't open, visit:\n  " + escape_controls(signin) + "\n");
    // The result of open_url is not checked; the URL printed above is the fallback.
    open_url(signin);

    CallbackValues values;
    for (;;) {
        auto conn = listener->next_request(kCallbackReadTimeout);
        if (!conn) return cli_error(ErrorKind::Failure, "callback accept failed: " + conn.error());
        const std::string target = request_target(utf8_lossy(conn->request()));
        const auto q = target.find('?');
        // With no '?', find returns npos and substr keeps the whole target as the path.
        const std::string_view path = std::string_view(target).substr(0, q);
        if (path != callback_path) {
            // A favicon, a probe or a stale tab: not ours, keep waiting for the real one.
            conn->respond(callback_response(kUnexpectedCallback));
            continue;
        }
        // A callback with no query leaves every value absent. The page then says "unexpected" and
        // the token check below fails with kind Auth.
        values = parse_callback_query(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
        conn->respond(callback_response(callback_message(values)));
        break;
    }
    listener->close();

    // An error from the provider is checked first, so it wins even when tokens came with it.
    if (values.error) return cli_error(ErrorKind::Auth, "identity provider returned an error: " + *values.error);
    if (!values.token || !values.refresh || !values.account)
        return cli_error(ErrorKind::Auth, "login callback did not carry the expected tokens");
    return finish_login(base, *values.token, *values.refresh, *values.account, ctx);
}

}  // namespace

CliResult run_login(const Globals& g, const auth_cmd::Login& verb, const OutputContext& ctx) {
    const OptText& email = verb.email;
    const bool no_browser = verb.no_browser;
    const std::string base = chosen_api_base(g.api ? std::optional<std::string_view>(*g.api) : std::nullopt);

    // A key that is only whitespace counts as unset and falls through to the interactive flows.
    if (auto key = env_var("QUARN_API_TOKEN", {.utf8 = true}); key && !is_blank(*key)) {
        print_human(ctx, "✓ Using the QUARN_API_TOKEN service-account key — no browser login needed.");
        emit_ok(ctx, {{"api", base}, {"mode", "service-account-key"}});
        return {};
    }

    // The sign-in flows end with the session token sent to this base; and libcurl is checked
    // before the user is sent to a browser for a sign-in that could not be completed.
    if (auto ready = api_ready(base); !ready) return std::unexpected(unanswered_error(ready.error()));
    const bool remote = no_browser || std::getenv("SSH_CONNECTION") != nullptr || std::getenv("SSH_TTY") != nullptr;
    if (remote) return run_pairing(auth_local::signin_client(base), email, ctx);
    return run_browser_login(base, email, ctx);
}

// The /v1/me lookup uses the new token before anything is saved. Its failure only leaves the label
// equal to `account`. A failed save is an error even though the sign-in itself worked.
CliResult finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                       const std::string& account, const OutputContext& ctx) {
    std::optional<JsonValue> me;
    {
        ApiClient client = make_api_client(base, token);
        if (auto r = api_get(client, "/v1/me")) me = std::move(*r);
    }
    const std::string label = me ? account_label(*me, account) : account;

    if (auto saved = Credentials::save(Credentials{base, account, token, refresh}); !saved)
        return cli_error(ErrorKind::Failure, "could not save credentials: " + saved.error());

    print_human(ctx, "✓ Logged in as " + escape_controls(label) + ".");
    // Sorted keys give account, api, label.
    emit_ok(ctx, {{"account", account}, {"api", base}, {"label", label}});
    return {};
}

// For example, a displayName of "  " and a username of " bob " give "bob". If all four fields are
// absent or blank, `account` is returned.
std::string account_label(const JsonValue& me, std::string_view account) {
    for (const char* pointer : {"/displayName", "/display_name", "/username", "/email"}) {
        const std::string* name = string_at(me, pointer);
        if (name == nullptr) continue;
        const std::string_view v = trim_ws(*name);
        if (!v.empty()) return std::string(v);
    }
    return std::string(account);
}

// ---- the browser callback ----

std::string request_target(std::string_view request) {
    // Takes the first line without its '\r', skips leading whitespace and the method, then returns
    // the next word. "GET /callback/x?token=a HTTP/1.1" gives "/callback/x?token=a"; an empty
    // request gives "".
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
    };
    auto word = [&] {
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        return line.substr(start, i - start);
    };
    skip_space();
    (void)word();
    skip_space();
    return std::string(word());
}

// Pieces are split on '&'. A piece without '=' or with an unknown name is ignored. Only values are
// URL-decoded, not names. "token=a&token=b&x" sets token to "b".
CallbackValues parse_callback_query(std::string_view query) {
    CallbackValues v;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view name = piece.substr(0, eq);
            const std::string_view raw = piece.substr(eq + 1);
            std::optional<std::string>* slot = name == "token"     ? &v.token
                                               : name == "refresh" ? &v.refresh
                                               : name == "account" ? &v.account
                                               : name == "error"   ? &v.error
                                                                   : nullptr;
            if (slot) *slot = urldecode(raw);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return v;
}

// A token without refresh or account gets the failure page, matching the Auth error
// run_browser_login returns for the same values.
std::string callback_message(const CallbackValues& values) {
    if (values.error) return "Login failed. You can close this tab and try again.";
    if (!values.token) return std::string(kUnexpectedCallback);
    // "Signed in" only when the login can actually complete.
    if (!values.refresh || !values.account) return "Login failed. You can close this tab and try again.";
    return "You're signed in to quarn. You can close this tab and return to the terminal.";
}

std::string callback_response(std::string_view message) {
    std::string page =
        "<!doctype html><meta charset=utf-8><title>quarn</title><body style=\""
        "font-family:system-ui;max-width:32rem;margin:4rem auto;text-align:center\"><h2>quarn CLI</h2><p>";
    page += message;
    page += "</p></body>";
    // Content-Length is the byte size of the UTF-8 page. "Connection: close" tells the browser no
    // further request will be read on this connection.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
}

}  // namespace quarn
