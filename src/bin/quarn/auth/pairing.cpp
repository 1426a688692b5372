// The pairing sign-in (`auth login` over SSH or with --no-browser): a pairing started, its URL
// shown, then claims until the sign-in completes, the user typing the code when asked.
#include <algorithm>
#include <set>

#include "auth/auth.hpp"
#include "auth/local.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "util/stdin.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// A JSON object whose top-level members each appear once; the error says what is wrong.
std::expected<JsonValue, std::string> parse_unique_object(std::string_view body) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    JsonValue::parser_callback_t cb = [&](int depth, JsonValue::parse_event_t event, JsonValue& parsed) {
        if (event == JsonValue::parse_event_t::key && depth == 1) {
            if (const std::string* key = string_at(parsed, ""); key && !seen.insert(*key).second && !duplicate)
                duplicate = *key;
        }
        return true;
    };
    JsonValue doc = parse_json(body, cb);
    if (doc.is_discarded()) return std::unexpected("not valid JSON");
    if (!doc.is_object()) return std::unexpected("expected a JSON object");
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return doc;
}

// The members of a pairing answer, read in order: the first that is missing or of another type
// than its reader's is the answer's error, and every reader after it gives an empty value.
class AnswerMembers {
public:
    explicit AnswerMembers(const JsonValue& doc) : doc_(doc) {}

    std::string required_string(std::string_view name) {
        const JsonValue* v = member(name, true);
        if (v == nullptr) return {};
        if (const std::string* s = string_at(*v, "")) return *s;
        wrong_type(name, "a string");
        return {};
    }

    std::uint64_t required_u64(std::string_view name) {
        const JsonValue* v = member(name, true);
        if (v == nullptr) return 0;
        // Not uint_at: a parsed "-0" is a signed zero, which this reader refuses.
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        wrong_type(name, "an unsigned integer");
        return 0;
    }

    // Absent for a missing member or null.
    std::optional<std::string> optional_string(std::string_view name) {
        const JsonValue* v = member(name, false);
        if (v == nullptr || v->is_null()) return std::nullopt;
        if (const std::string* s = string_at(*v, "")) return *s;
        wrong_type(name, "a string");
        return std::nullopt;
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    // The member `name`; null when it is missing (an error when `required`) or an earlier
    // member failed.
    const JsonValue* member(std::string_view name, bool required) {
        if (error_) return nullptr;
        const JsonValue* v = member_at(doc_, "/" + std::string(name));
        if (v == nullptr && required) error_ = "missing field `" + std::string(name) + "`";
        return v;
    }

    void wrong_type(std::string_view name, std::string_view expected) {
        error_ = "invalid type for `" + std::string(name) + "`: expected " + std::string(expected);
    }

    const JsonValue& doc_;
    std::optional<std::string> error_;
};

// The answer in `body` read by `read` (its members in the order of the braces, which C++
// evaluates from left to right).
template <class Answer, class Read>
std::expected<Answer, std::string> read_answer(std::string_view body, Read read) {
    auto doc = parse_unique_object(body);
    if (!doc) return std::unexpected(doc.error());
    AnswerMembers members(*doc);
    Answer answer = read(members);
    if (members.error()) return std::unexpected(*members.error());
    return answer;
}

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

std::string pair_request_body(const OptText& email, std::string_view client_info) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["login_hint"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
    body["client_info"] = std::string(client_info);
    return dump_json_in_order(body);
}

std::string claim_request_body(const PairResp& pair, const std::optional<std::string>& user_code) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["pairing_id"] = pair.pairing_id;
    body["secret"] = pair.secret;
    if (user_code) body["user_code"] = *user_code;
    return dump_json_in_order(body);
}

std::expected<PairResp, std::string> parse_pair_response(std::string_view body) {
    return read_answer<PairResp>(body, [](AnswerMembers& m) {
        return PairResp{m.required_string("pairingId"), m.required_string("secret"),
                        m.required_string("verificationUrl"), m.required_u64("interval"), m.required_u64("expiresIn")};
    });
}

std::expected<ClaimResp, std::string> parse_claim_response(std::string_view body) {
    return read_answer<ClaimResp>(body, [](AnswerMembers& m) {
        return ClaimResp{m.required_string("status"), m.optional_string("token"), m.optional_string("refresh"),
                         m.optional_string("account")};
    });
}

std::chrono::seconds poll_interval(std::uint64_t interval) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(interval, 1, 10));
}

std::chrono::seconds pairing_lifetime(std::uint64_t expires_in) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(expires_in, 30, 1800));
}

CliResult run_pairing(const ApiClient& client, const OptText& email, const OutputContext& ctx) {
    const std::string& base = client.base;
    const std::string pair_url = api_url(base, "/v1/auth/cli/pair");
    auto started = api_exchange(
        client, auth_local::json_post(pair_url, pair_request_body(email, platform::client_info())), false);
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
        [&](std::string body) { return api_exchange(client, auth_local::json_post(claim_url, std::move(body)), false); },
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

}  // namespace quarn
