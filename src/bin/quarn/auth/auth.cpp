#include "auth/auth.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>


#include "api.hpp"
#include "credentials.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "net/listener.hpp"
#include "platform.hpp"
#include "util.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/stdin.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

constexpr std::chrono::seconds kHttpTimeout{30};
constexpr std::chrono::seconds kCallbackReadTimeout{10};

std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::optional<std::string> random_state() {
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) return std::nullopt;
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A JSON object whose top-level members each appear once; the error says what is wrong.
std::expected<JsonValue, std::string> parse_unique_object(std::string_view body) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    JsonValue::parser_callback_t cb = [&](int depth, JsonValue::parse_event_t event, JsonValue& parsed) {
        if (event == JsonValue::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!seen.insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    JsonValue doc = parse_json(body, cb);
    if (doc.is_discarded()) return std::unexpected("not valid JSON");
    if (!doc.is_object()) return std::unexpected("expected a JSON object");
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return doc;
}

std::expected<std::string, std::string> required_string(const JsonValue& doc, const char* name) {
    const auto it = doc.find(name);
    if (it == doc.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
    return it->get<std::string>();
}

std::expected<std::uint64_t, std::string> required_u64(const JsonValue& doc, const char* name) {
    const auto it = doc.find(name);
    if (it == doc.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_number_unsigned())
        return std::unexpected(std::string("invalid type for `") + name + "`: expected an unsigned integer");
    return it->get<std::uint64_t>();
}

// Absent for a missing member or null.
std::expected<std::optional<std::string>, std::string> optional_string(const JsonValue& doc, const char* name) {
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// The sign-in and logout requests carry no session token.
ApiClient signin_client(std::string base) {
    return ApiClient{std::move(base), "", net::HttpClient(net::ClientOptions{.timeout = kHttpTimeout})};
}

net::Request json_post(std::string url, std::string body) {
    net::Request req;
    req.method = net::Method::Post;
    req.url = std::move(url);
    req.body = std::move(body);
    req.content_type = "application/json";
    req.same_origin_redirects_only = true;  // the body carries secrets
    return req;
}

// ---- the browser flow ----

CliResult run_browser_login(const std::string& base, const OptText& email, const OutputContext& ctx) {
    auto listener = net::LoopbackListener::open();
    if (!listener) return cli_error(ErrorKind::Failure, "cannot bind loopback: " + listener.error());
    const auto port = listener->port();
    if (!port) return cli_error(ErrorKind::Failure, port.error());
    const auto state = random_state();
    if (!state) return cli_error(ErrorKind::Failure, "cannot generate a random callback state");

    const std::string callback_path = "/callback/" + *state;
    const std::string callback = "http://127.0.0.1:" + std::to_string(*port) + callback_path;
    std::string signin = base + "/v1/auth/cli/hrd?return_to=" + urlencode(callback);
    if (email) signin += "&login_hint=" + urlencode(*email);

    print_human(ctx, "Opening your browser to sign in…");
    print_human(ctx, "If it doesn't open, visit:\n  " + escape_controls(signin) + "\n");
    open_url(signin);

    CallbackValues values;
    for (;;) {
        auto conn = listener->next_request(kCallbackReadTimeout);
        if (!conn) return cli_error(ErrorKind::Failure, "callback accept failed: " + conn.error());
        const std::string target = request_target(utf8_lossy(conn->request()));
        const auto q = target.find('?');
        const std::string_view path = std::string_view(target).substr(0, q);
        if (path != callback_path) {
            // A favicon, a probe or a stale tab: not ours, keep waiting for the real one.
            conn->respond(callback_response(kUnexpectedCallback));
            continue;
        }
        values = parse_callback_query(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
        conn->respond(callback_response(callback_message(values)));
        break;
    }
    listener->close();

    if (values.error) return cli_error(ErrorKind::Auth, "identity provider returned an error: " + *values.error);
    if (!values.token || !values.refresh || !values.account)
        return cli_error(ErrorKind::Auth, "login callback did not carry the expected tokens");
    return finish_login(base, *values.token, *values.refresh, *values.account, ctx);
}

// ---- the pairing flow ----

// Reads the user's code from stdin, one byte at a time so nothing past the line is taken.
// End of input gives one empty code; a read after that is a failure.
std::optional<std::string> read_code_line() {
    static bool at_end = false;
    if (at_end) return std::nullopt;
    auto line = read_stdin_line();
    if (!line) return std::nullopt;
    at_end = line->at_end;
    return std::string(trim_ws(line->text));
}

}  // namespace

// ---- pure pieces ----

std::string account_label(const JsonValue& me, std::string_view account) {
    if (me.is_object()) {
        for (const char* name : {"displayName", "display_name", "username", "email"}) {
            const auto it = me.find(name);
            if (it == me.end() || !it->is_string()) continue;
            const std::string_view v = trim_ws(it->get_ref<const std::string&>());
            if (!v.empty()) return std::string(v);
        }
    }
    return std::string(account);
}

std::string request_target(std::string_view request) {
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
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
}

std::string pair_request_body(const OptText& email, std::string_view client_info) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["login_hint"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
    body["client_info"] = std::string(client_info);
    return dump_compact(body);
}

std::string claim_request_body(const PairResp& pair, const std::optional<std::string>& user_code) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["pairing_id"] = pair.pairing_id;
    body["secret"] = pair.secret;
    if (user_code) body["user_code"] = *user_code;
    return dump_compact(body);
}

std::expected<PairResp, std::string> parse_pair_response(std::string_view body) {
    auto doc = parse_unique_object(body);
    if (!doc) return std::unexpected(doc.error());
    PairResp r;
    auto id = required_string(*doc, "pairingId");
    if (!id) return std::unexpected(id.error());
    auto secret = required_string(*doc, "secret");
    if (!secret) return std::unexpected(secret.error());
    auto url = required_string(*doc, "verificationUrl");
    if (!url) return std::unexpected(url.error());
    auto interval = required_u64(*doc, "interval");
    if (!interval) return std::unexpected(interval.error());
    auto expires = required_u64(*doc, "expiresIn");
    if (!expires) return std::unexpected(expires.error());
    return PairResp{std::move(*id), std::move(*secret), std::move(*url), *interval, *expires};
}

std::expected<ClaimResp, std::string> parse_claim_response(std::string_view body) {
    auto doc = parse_unique_object(body);
    if (!doc) return std::unexpected(doc.error());
    auto status = required_string(*doc, "status");
    if (!status) return std::unexpected(status.error());
    auto token = optional_string(*doc, "token");
    if (!token) return std::unexpected(token.error());
    auto refresh = optional_string(*doc, "refresh");
    if (!refresh) return std::unexpected(refresh.error());
    auto account = optional_string(*doc, "account");
    if (!account) return std::unexpected(account.error());
    return ClaimResp{std::move(*status), std::move(*token), std::move(*refresh), std::move(*account)};
}

std::chrono::seconds poll_interval(std::uint64_t interval) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(interval, 1, 10));
}

std::chrono::seconds pairing_lifetime(std::uint64_t expires_in) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(expires_in, 30, 1800));
}

// ---- login ----

CliResult run_login(const OptText& api_override, const OptText& email, bool no_browser, const OutputContext& ctx) {
    const std::string base =
        chosen_api_base(api_override ? std::optional<std::string_view>(*api_override) : std::nullopt);

    if (auto key = env_var("QUARN_API_TOKEN", {.utf8 = true}); key && !is_blank(*key)) {
        print_human(ctx, "✓ Using the QUARN_API_TOKEN service-account key — no browser login needed.");
        emit_ok(ctx, {{"api", base}, {"mode", "service-account-key"}});
        return {};
    }

    // The sign-in flows end with the session token sent to this base; and libcurl is checked
    // before the user is sent to a browser for a sign-in that could not be completed.
    if (auto ready = api_ready(base); !ready) return std::unexpected(unanswered_error(ready.error()));
    const bool remote = no_browser || std::getenv("SSH_CONNECTION") != nullptr || std::getenv("SSH_TTY") != nullptr;
    if (remote) return run_pairing(signin_client(base), email, ctx);
    return run_browser_login(base, email, ctx);
}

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

CliResult run_pairing(const ApiClient& client, const OptText& email, const OutputContext& ctx) {
    const std::string& base = client.base;
    const std::string pair_url = api_url(base, "/v1/auth/cli/pair");
    auto started = api_exchange(client, json_post(pair_url, pair_request_body(email, platform::client_info())), false);
    if (!started) return cli_error(ErrorKind::Network, "could not start remote login: " + started.error().reason);
    if (started->status < 200 || started->status > 299)
        return cli_error(ErrorKind::Network, "could not start remote login: HTTP status " +
                                                 net::status_line(started->status) + " for url (" + pair_url + ")");
    auto pair = parse_pair_response(started->body);
    if (!pair) return cli_error(ErrorKind::Failure, "bad pairing response: " + pair.error());

    print_human(ctx, "To sign in, open this URL in a browser on any device:");
    print_human(ctx, "\n  " + escape_controls(pair->verification_url) + "\n");
    print_human(ctx, "Waiting for you to finish signing in… (Ctrl-C to cancel)");

    const std::string claim_url = api_url(base, "/v1/auth/cli/claim");
    const PairingSteps steps{
        [&](std::string body) { return api_exchange(client, json_post(claim_url, std::move(body)), false); },
        [] {
            out::flush_stdout();
            return read_code_line();
        },
        sleep_for, [] { return WaitClock::now(); }};
    auto claim = wait_for_pairing(steps, *pair, ctx);
    if (!claim) return std::unexpected(claim.error());
    return finish_login(base, *claim->token, *claim->refresh, *claim->account, ctx);
}

std::expected<ClaimResp, CliError> wait_for_pairing(const PairingSteps& steps, const PairResp& pair,
                                                    const OutputContext& ctx) {
    // What one claim came back as: no answer or a passing failure (tried again), a code that
    // did not match (403), or a claim to read.
    struct Claimed {
        enum class Kind { Transient, Mismatch, Answer } kind;
        ClaimResp claim;
    };
    using Kind = Claimed::Kind;
    const auto interval = poll_interval(pair.interval);
    const auto deadline = steps.now() + pairing_lifetime(pair.expires_in);
    bool code_mode = false;

    const WaitSteps<Claimed> claims{
        [&]() -> std::expected<Claimed, CliError> {
            // Checked before each claim: the pairing is over once its lifetime has passed.
            if (steps.now() > deadline) return cli_error(ErrorKind::Auth, "login timed out — run `quarn auth login` again");
            std::optional<std::string> code;
            if (code_mode) {
                code = steps.read_code();
                if (!code) return cli_error(ErrorKind::Auth, "could not read the code from stdin");
            }
            auto answer = steps.claim(claim_request_body(pair, code));
            if (answer && answer->status == 403) return Claimed{Kind::Mismatch, {}};
            if (answer && answer->status == 410)
                return cli_error(ErrorKind::Auth, "login expired — run `quarn auth login` again");
            if (!answer || answer->status < 200 || answer->status > 299) return Claimed{Kind::Transient, {}};
            auto claim = parse_claim_response(answer->body);
            if (!claim) return cli_error(ErrorKind::Failure, "bad claim response: " + claim.error());
            return Claimed{Kind::Answer, std::move(*claim)};
        },
        steps.sleep};
    const WaitShape<Claimed, ClaimResp> shape{
        .show =
            [&](const Claimed& c) {
                if (c.kind == Kind::Mismatch) {
                    print_human(ctx, "That code didn't match. Try again, or check the code shown in your browser.");
                    code_mode = true;
                } else if (c.kind == Kind::Answer && c.claim.status == "code_ready") {
                    if (!code_mode) print_human(ctx, "\n✓ Authenticated. To finish, enter the code shown in your browser:");
                    code_mode = true;
                }
            },
        .terminal =
            [](const Claimed& c) {
                return c.kind == Kind::Answer && c.claim.status != "pending" && c.claim.status != "code_ready";
            },
        .verdict = [](Claimed c, bool) -> std::expected<ClaimResp, CliError> {
            const std::string& status = c.claim.status;
            if (status == "ready") {
                if (!c.claim.token || !c.claim.refresh || !c.claim.account)
                    return cli_error(ErrorKind::Failure, "server returned an incomplete login result");
                return std::move(c.claim);
            }
            if (status == "declined")
                return cli_error(ErrorKind::Auth,
                                 "the sign-in was declined in the browser — run `quarn auth login` again to retry");
            return cli_error(ErrorKind::Failure, "unexpected claim status: " + status);
        },
        // Pending waits the server's interval, as a passing failure does unless the user is
        // typing codes; anything else claims again at once.
        .pause =
            [&](const Claimed& c) {
                if (c.kind == Kind::Transient) return code_mode ? std::chrono::seconds(0) : interval;
                if (c.kind == Kind::Answer && c.claim.status == "pending") return interval;
                return std::chrono::seconds(0);
            },
    };
    return run_wait(claims, std::nullopt, shape, ctx);
}

// ---- whoami, logout ----

CliResult run_whoami(const Cli& cli, const OutputContext& ctx) {
    const auto override_base = cli.api ? std::optional<std::string_view>(*cli.api) : std::nullopt;
    const auto creds = Credentials::resolve(override_base);
    if (!creds) return cli_error(ErrorKind::Auth, kNotLoggedInMessage);

    if (creds->is_service_account()) {
        print_human(ctx, "Account:  service-account key (QUARN_API_TOKEN)");
        print_human(ctx, "API:      " + escape_controls(creds->api_base));
        emit_ok(ctx, {{"api", creds->api_base}, {"mode", "service-account-key"}});
        return {};
    }

    std::optional<JsonValue> me;
    if (auto client = api_connect(cli)) {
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
        const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_secs(), INT64_MAX));
        std::int64_t remaining = 0;
        if (__builtin_sub_overflow(*exp, now, &remaining)) remaining = INT64_MIN;  // only a far-past exp
        expires = remaining;
        if (remaining <= 0) {
            state = "expired";
            line = "Session:  expired (will refresh on next use)";
        } else {
            state = "valid";
            line = "Session:  valid for " + std::to_string(remaining / 60) + "m (auto-refreshes)";
        }
    }
    print_human(ctx, line);
    emit_ok(ctx, {{"account", creds->account},
                  {"api", creds->api_base},
                  {"expires_in_secs", expires},
                  {"label", label ? JsonValue(*label) : JsonValue(nullptr)},
                  {"mode", "session"},
                  {"session", state}});
    return {};
}

CliResult run_logout(const OutputContext& ctx) {
    if (const auto creds = Credentials::load(); creds && !creds->refresh_token.empty()) {
        nlohmann::ordered_json body = {{"refresh_token", creds->refresh_token}};
        const ApiClient client = signin_client(creds->api_base);
        // Revoking is best effort: a refused base sends nothing, and the answer does not matter.
        (void)api_exchange(client, json_post(api_url(client.base, "/v1/auth/cli/logout"), dump_compact(body)), false);
    }
    if (auto cleared = Credentials::clear(); !cleared)
        return cli_error(ErrorKind::Failure, "could not clear credentials: " + cleared.error());
    print_human(ctx, "✓ Logged out.");
    emit_ok(ctx, {{"logged_out", true}});
    return {};
}

// ---- the group ----

CliResult run_auth(const Cli& cli, const AuthCommand& verb, const OutputContext& ctx) {
    return std::visit(Overloaded{
                          [&](const auth_cmd::Login& v) { return run_login(cli.api, v.email, v.no_browser, ctx); },
                          [&](const auth_cmd::Logout&) { return run_logout(ctx); },
                          [&](const auth_cmd::Whoami&) { return run_whoami(cli, ctx); },
                          [&](const auth_cmd::Docker& v) { return run_docker(v.registry, ctx); },
                      },
                      verb);
}

}  // namespace quarn
