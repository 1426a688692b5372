#include "api.hpp"

#include <cstdlib>

#include "credentials.hpp"
#include "helpers.hpp"
#include "json.hpp"

namespace quarn {
namespace {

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

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The bearer token added and the request sent: the response, or the failure of a request that
// got none.
std::expected<net::Response, CliError> send_authorized(const ApiClient& client, net::Request request) {
    if (auto allowed = net::check_api_base(client.base); !allowed)
        return cli_error(ErrorKind::Network, "request failed: " + allowed.error());
    if (auto ready = net::http_available(); !ready) return cli_error(ErrorKind::Failure, ready.error());
    request.headers.push_back(net::Header{"Authorization", "Bearer " + client.token});
    auto resp = client.http.send(request);
    if (!resp) return cli_error(ErrorKind::Network, "request failed: " + resp.error());
    return std::move(*resp);
}

// The body as text: bytes that are not UTF-8 become U+FFFD instead of spoiling the document. An
// unreadable body of a failure answer counts as empty (the status still speaks).
std::string body_text(net::Response& resp) {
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

std::string api_path(std::string_view pattern, std::initializer_list<std::string_view> segments) {
    std::string out;
    auto next = segments.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            if (next == segments.end()) std::abort();
            out += path_segment(*next++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    if (next != segments.end()) std::abort();
    return out;
}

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

CliError status_failure(int status, std::string_view body) {
    const auto parsed = parse_json_answer(body);
    if (parsed && parsed->is_object()) {
        const JsonValue& doc = *parsed;
        const auto it = doc.find("detail");
        if (it != doc.end() && it->is_string()) return CliError{it->get<std::string>(), kind_for_status(status)};
    }
    return CliError{"HTTP " + net::status_line(status), kind_for_status(status)};
}

ApiResult interpret_response(int status, std::string_view body) {
    if (status < 200 || status > 299) return std::unexpected(status_failure(status, body));
    if (is_blank(body)) return JsonValue(nullptr);
    auto doc = parse_json_answer(body);
    if (!doc) return std::unexpected(CliError{"bad response: " + doc.error(), ErrorKind::Failure});
    return std::move(*doc);
}

ApiClient make_api_client(std::string base, std::string token) {
    return ApiClient{std::move(base), std::move(token), net::HttpClient()};
}

std::expected<ApiClient, CliError> api_connect(const Cli& cli) {
    std::optional<std::string_view> api_override;
    if (cli.api) api_override = *cli.api;
    auto creds = Credentials::resolve(api_override);
    if (!creds) return cli_error(ErrorKind::Auth, kNotLoggedInMessage);
    // Before the refresh, which would already carry the refresh token there.
    if (auto allowed = net::check_api_base(creds->api_base); !allowed)
        return cli_error(ErrorKind::Network, "request failed: " + allowed.error());
    // Before the refresh, whose failure would otherwise read as a sign-in problem.
    if (auto ready = net::http_available(); !ready) return cli_error(ErrorKind::Failure, ready.error());
    auto token = Credentials::fresh_session(*creds);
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

ApiResult api_delete(const ApiClient& client, std::string_view path) {
    return api_send(client, json_request(client, net::Method::Delete, path, nullptr));
}

std::expected<std::optional<JsonValue>, CliError> api_post_exact(const ApiClient& client, std::string_view path,
                                                                 const JsonValue& body) {
    auto resp = send_authorized(client, json_request(client, net::Method::Post, path, &body));
    if (!resp) return std::unexpected(resp.error());
    if (!is_2xx(resp->status)) return std::unexpected(status_failure(resp->status, body_text(*resp)));
    if (!is_valid_utf8(resp->body)) return std::optional<JsonValue>();
    auto doc = interpret_response(resp->status, resp->body);
    if (!doc) return std::unexpected(doc.error());
    return std::optional<JsonValue>(std::move(*doc));
}

CliResult api_send_status(const ApiClient& client, net::Request request) {
    request.status_only = true;
    auto resp = send_authorized(client, std::move(request));
    if (!resp) return std::unexpected(resp.error());
    if (is_2xx(resp->status)) return {};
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
