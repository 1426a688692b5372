/*
 * Builds requests to the API, sends them with the client's bearer token and turns each answer into
 * a JSON value or a CliError. api_connect resolves credentials, checks the base URL and HTTP
 * support, refreshes the session and returns an ApiClient. api_get, api_post and api_patch build a
 * request with json_request and pass it through api_send, send_authorized, api_exchange and then
 * interpret_response. The *_status variants judge the answer only by its status. A request that
 * got no answer yields an Unanswered, which unanswered_error maps to a CliError; an HTTP failure
 * is mapped through kind_for_status.
 */
#include "api.hpp"

#include <cstdlib>

#include "credentials.hpp"
#include "json.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// The URL comes from the client's base and the path; a JSON body and its content type are set only
// when a body is given, so GET and DELETE send none. No authorization header is added here,
// because api_exchange adds it.
net::Request json_request(const ApiClient& client, net::Method method, std::string_view path,
                          const JsonValue* body) {
    net::Request req;
    req.method = method;
    req.url = api_url(client.base, path);
    if (body != nullptr) {
        req.body = dump_json(*body);
        req.content_type = "application/json";
    }
    return req;
}

// The exchange in the API's words: the response, or the failure of a request that got none.
std::expected<net::Response, CliError> send_authorized(const ApiClient& client, net::Request request) {
    auto resp = api_exchange(client, std::move(request));
    if (!resp) return std::unexpected(unanswered_error(resp.error()));
    return std::move(*resp);
}

// The body as text: bytes that are not UTF-8 become U+FFFD instead of spoiling the document. An
// unreadable body of a failure answer counts as empty (the status still speaks).
std::string body_text(net::Response& resp) {
    // A body that failed to read yields empty text, so a failure answer is worded by its status
    // alone, as status_failure falls back to the status line when no detail parses.
    if (resp.body_error) return {};
    return is_valid_utf8(resp.body) ? std::move(resp.body) : utf8_lossy(resp.body);
}

}  // namespace

std::string api_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

std::string path_segment(std::string_view segment) {
    // urlencode leaves "." alone, and a whole segment of dots would move up the path.
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    return urlencode(segment);
}

// Each "{}" in the pattern is replaced by the next segment, encoded; for example
// "/v1/apps/{}/deploys/{}" with {"web", ".."} gives "/v1/apps/web/deploys/%2E%2E".
std::string api_path(std::string_view pattern, std::initializer_list<std::string_view> segments) {
    std::string out;
    auto next = segments.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            // More placeholders than segments is a fault in the calling code, so the process
            // aborts instead of sending a half-filled path.
            if (next == segments.end()) std::abort();
            out += path_segment(*next++);
            // Skips the closing brace, which the replacement has already consumed.
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    // Unused segments abort too, so the count of segments must equal the count of "{}" exactly.
    if (next != segments.end()) std::abort();
    return out;
}

// Every status not listed, including all 5xx and other 4xx codes, maps to Failure.
ErrorKind kind_for_status(int status) {
    switch (status) {
        case 400:
        case 422: return ErrorKind::Usage;
        case 401:
        case 403: return ErrorKind::Auth;
        case 404: return ErrorKind::NotFound;
        case 409:
        case 412: return ErrorKind::Conflict;
        default: return ErrorKind::Failure;
    }
}

// The server's "/detail" text is preferred when the body parses and holds a string there;
// otherwise the message is "HTTP " followed by the status line. In both cases the kind comes from
// the status.
CliError status_failure(int status, std::string_view body) {
    const auto parsed = parse_json_answer(body);
    if (const std::string* detail = parsed ? string_at(*parsed, "/detail") : nullptr)
        return CliError{*detail, kind_for_status(status)};
    return CliError{"HTTP " + net::status_line(status), kind_for_status(status)};
}

ApiResult interpret_response(int status, std::string_view body) {
    if (status < 200 || status > 299) return std::unexpected(status_failure(status, body));
    // A blank 2xx body, as in a 204 answer, succeeds as JSON null instead of failing to parse.
    if (is_blank(body)) return JsonValue(nullptr);
    auto doc = parse_json_answer(body);
    if (!doc) return std::unexpected(CliError{"bad response: " + doc.error(), ErrorKind::Failure});
    return std::move(*doc);
}

std::expected<void, Unanswered> api_ready(std::string_view base) {
    // The base is checked before HTTP availability, and each failure carries its own Why, so
    // unanswered_error can word them differently.
    if (auto allowed = net::check_api_base(base); !allowed)
        return std::unexpected(Unanswered{Unanswered::Why::BaseRefused, allowed.error()});
    if (auto ready = net::http_available(); !ready)
        return std::unexpected(Unanswered{Unanswered::Why::Unavailable, ready.error()});
    return {};
}

std::expected<net::Response, Unanswered> api_exchange(const ApiClient& client, net::Request request,
                                                      bool bearer) {
    if (auto ready = api_ready(client.base); !ready) return std::unexpected(std::move(ready.error()));
    // Only a bearer request gets the Authorization header; the refresh passes false so that its
    // credential travels only in the body.
    if (bearer) request.headers.push_back(net::Header{"Authorization", "Bearer " + client.token});
    request.same_origin_redirects_only = true;
    auto resp = client.http.send(request);
    if (!resp) return std::unexpected(Unanswered{Unanswered::Why::Unsent, std::move(resp.error())});
    return std::move(*resp);
}

CliError unanswered_error(const Unanswered& unanswered) {
    // Unavailable is reported by its reason alone as a Failure; a refused base or an unsent
    // request becomes a Network error prefixed "request failed: ".
    if (unanswered.why == Unanswered::Why::Unavailable) return CliError{unanswered.reason, ErrorKind::Failure};
    return CliError{"request failed: " + unanswered.reason, ErrorKind::Network};
}

std::expected<std::string, std::string> refresh_session(Credentials& creds) {
    // Service-account tokens are returned as they are; a session token is refreshed only when
    // session_needs_refresh judges its JWT expiry against the current time.
    if (creds.is_service_account()) return creds.session_token;
    if (!session_needs_refresh(jwt_exp(creds.session_token), now_secs())) return creds.session_token;

    // The client has an empty token, because this exchange sends no bearer header.
    const ApiClient client = make_api_client(creds.api_base, "");
    net::Request req;
    req.method = net::Method::Post;
    req.url = api_url(creds.api_base, "/v1/auth/cli/refresh");
    req.body = dump_json(JsonValue{{"refresh_token", creds.refresh_token}});
    req.content_type = "application/json";
    // Caps the body read from the token answer at kMaxTokenAnswerBytes.
    req.max_body = net::kMaxTokenAnswerBytes;
    // libcurl's own failure to load reads as any other unsent refresh here.
    const auto resp = api_exchange(client, std::move(req), false);
    if (!resp) return std::unexpected("refresh request failed: " + resp.error().reason);
    if (!net::is_2xx(resp->status))
        return std::unexpected("refresh rejected (" + net::status_line(resp->status) + ") — run `quarn auth login`");
    const auto doc = parse_json_answer(resp->body);
    if (!doc) return std::unexpected("bad refresh response: " + doc.error());
    if (!doc->is_object()) return std::unexpected("bad refresh response: expected an object");
    // A missing field and a non-string field are checked separately, so each gets its own message.
    if (member_at(*doc, "/token") == nullptr) return std::unexpected("bad refresh response: missing field `token`");
    const std::string* token = string_at(*doc, "/token");
    if (token == nullptr) return std::unexpected("bad refresh response: `token` is not a string");

    // A logout or a newer login may have happened while the request was out: keep it, and
    // use the new token for this command only.
    const Credentials refreshed_from = creds;
    creds.session_token = *token;
    // The snapshot taken before the change is passed along with the updated credentials; a failure
    // to persist fails the refresh.
    if (const auto saved = Credentials::save_if_unchanged(refreshed_from, creds); !saved)
        return std::unexpected("could not persist refreshed token: " + saved.error());
    return creds.session_token;
}

ApiClient make_api_client(std::string base, std::string token) {
    return ApiClient{std::move(base), std::move(token), net::HttpClient()};
}

std::expected<ApiClient, CliError> api_connect(const std::optional<std::string>& api_base) {
    std::optional<std::string_view> api_override;
    if (api_base) api_override = *api_base;
    auto creds = Credentials::resolve(api_override);
    // Without resolvable credentials the command fails as an Auth error with the not-logged-in
    // message.
    if (!creds) return cli_error(ErrorKind::Auth, kNotLoggedInMessage);
    // The base and libcurl before the refresh, which would already carry the refresh token
    // there, and whose failure would otherwise read as a sign-in problem.
    if (auto ready = api_ready(creds->api_base); !ready) return std::unexpected(unanswered_error(ready.error()));
    auto token = refresh_session(*creds);
    // Any refresh failure, whether from the network, a rejection or a malformed answer, is
    // reported with kind Auth.
    if (!token) return cli_error(ErrorKind::Auth, token.error());
    return make_api_client(creds->api_base, std::move(*token));
}

ApiResult api_send(const ApiClient& client, net::Request request) {
    auto resp = send_authorized(client, std::move(request));
    if (!resp) return std::unexpected(resp.error());
    return interpret_response(resp->status, body_text(*resp));
}

ApiResult api_get(const ApiClient& client, std::string_view path, std::size_t max_body) {
    net::Request req = json_request(client, net::Method::Get, path, nullptr);
    req.max_body = max_body;
    return api_send(client, std::move(req));
}

ApiResult api_post(const ApiClient& client, std::string_view path, const JsonValue& body, std::size_t max_body) {
    net::Request req = json_request(client, net::Method::Post, path, &body);
    req.max_body = max_body;
    return api_send(client, std::move(req));
}

ApiResult api_patch(const ApiClient& client, std::string_view path, const JsonValue& body) {
    return api_send(client, json_request(client, net::Method::Patch, path, &body));
}

// Unlike api_post, a 2xx body that is not valid UTF-8 yields an empty optional instead of a lossy
// conversion, and no body limit is set on the request. A failure status is worded from the lossy
// body text.
std::expected<std::optional<JsonValue>, CliError> api_post_exact(const ApiClient& client, std::string_view path,
                                                                 const JsonValue& body) {
    auto resp = send_authorized(client, json_request(client, net::Method::Post, path, &body));
    if (!resp) return std::unexpected(resp.error());
    if (!net::is_2xx(resp->status)) return std::unexpected(status_failure(resp->status, body_text(*resp)));
    if (!is_valid_utf8(resp->body)) return std::optional<JsonValue>();
    auto doc = interpret_response(resp->status, resp->body);
    if (!doc) return std::unexpected(doc.error());
    return std::optional<JsonValue>(std::move(*doc));
}

CliResult api_send_status(const ApiClient& client, net::Request request) {
    // Marks the request status_only; a 2xx answer succeeds without a body being parsed, and only a
    // failure reads the body, to word its message.
    request.status_only = true;
    auto resp = send_authorized(client, std::move(request));
    if (!resp) return std::unexpected(resp.error());
    if (net::is_2xx(resp->status)) return {};
    return std::unexpected(status_failure(resp->status, body_text(*resp)));
}

CliResult api_get_status(const ApiClient& client, std::string_view path) {
    return api_send_status(client, json_request(client, net::Method::Get, path, nullptr));
}

CliResult api_post_status(const ApiClient& client, std::string_view path, const JsonValue& body) {
    return api_send_status(client, json_request(client, net::Method::Post, path, &body));
}

CliResult api_patch_status(const ApiClient& client, std::string_view path, const JsonValue& body) {
    return api_send_status(client, json_request(client, net::Method::Patch, path, &body));
}

CliResult api_delete_status(const ApiClient& client, std::string_view path) {
    return api_send_status(client, json_request(client, net::Method::Delete, path, nullptr));
}

}  // namespace quarn
