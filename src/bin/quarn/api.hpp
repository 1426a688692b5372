// The one way of the command layer to the platform: the exchange (base check, libcurl,
// bearer token, body cap), the session refresh, the status-to-kind table, and the two forms
// of an answer: read (parsed once, under the cap) or status-only.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "credentials.hpp"
#include "net/http.hpp"
#include "out.hpp"

namespace quarn {

struct ApiClient {
    std::string base;   // the credentials' api_base, unchanged
    std::string token;  // bearer token
    net::HttpClient http;
};

using ApiResult = std::expected<JsonValue, CliError>;

// Why a request got no answer: the base refused by the token rule, libcurl not loadable, or
// the send failed (the reason is the layer's own words).
struct Unanswered {
    enum class Why { BaseRefused, Unavailable, Unsent } why;
    std::string reason;
};

// The one exchange with the platform, every request of the command layer included: the base
// checked, libcurl loaded, the bearer token added when `bearer` (sign-in and refresh requests
// carry none), the request sent under its own body cap (Request::max_body, else the client's)
// and followed through redirects on the base's origin only: a body, the token or the answer
// that another origin could take or give fails as unsent ("redirect to another origin refused
// ({origin})"). The response of any status; each form below, or a flow with its own words, maps it.
std::expected<net::Response, Unanswered> api_exchange(const ApiClient& client, net::Request request,
                                                      bool bearer = true);
// The checks api_exchange makes before anything is sent, for the flows that make them earlier
// (before a refresh, before a browser is opened): the base against the token rule, then libcurl.
std::expected<void, Unanswered> api_ready(std::string_view base);
// The API's words for an unanswered request: "request failed: {reason}" of kind Network, or
// the reason alone of kind Failure when libcurl cannot be loaded (a broken installation).
CliError unanswered_error(const Unanswered& unanswered);

// Resolves the credentials (with `api_base`, the --api option, over the saved base), refreshes
// the session when due, builds the client.
std::expected<ApiClient, CliError> api_connect(const std::optional<std::string>& api_base);
// The session token to use: unchanged for a service account or a far expiry; else refreshed
// through POST {api_base}/v1/auth/cli/refresh and saved if the file still holds this login.
// The error is the refresh's own text (the caller gives it its kind).
std::expected<std::string, std::string> refresh_session(Credentials& creds);
// A client for a known base and token (sign-in completion), with the default settings.
ApiClient make_api_client(std::string base, std::string token);

// The answer's JSON. Its body is read under `max_body` bytes and as text: bytes that are not
// UTF-8 become U+FFFD (see api_post_exact for answers that are written back).
ApiResult api_get(const ApiClient& client, std::string_view path, std::size_t max_body = net::kMaxAnswerBytes);
ApiResult api_post(const ApiClient& client, std::string_view path, const JsonValue& body,
                   std::size_t max_body = net::kMaxAnswerBytes);
ApiResult api_patch(const ApiClient& client, std::string_view path, const JsonValue& body);
// Adds the bearer token, sends, and maps the outcome. The request's url is complete.
ApiResult api_send(const ApiClient& client, net::Request request);

// For an answer whose texts are written back or handed on, where a replaced byte would corrupt
// them: as api_post, but the body is read exactly as received, and nothing comes back when it is
// not valid UTF-8 (the caller words that failure).
std::expected<std::optional<JsonValue>, CliError> api_post_exact(const ApiClient& client, std::string_view path,
                                                                 const JsonValue& body);

// The requests whose answer is their status alone: a 2xx is success whatever its body says
// (the change is made: reading on could only turn it into a failure, and a retry into a
// second change); any other status fails as in api_send.
CliResult api_send_status(const ApiClient& client, net::Request request);
CliResult api_get_status(const ApiClient& client, std::string_view path);
CliResult api_post_status(const ApiClient& client, std::string_view path, const JsonValue& body);
CliResult api_patch_status(const ApiClient& client, std::string_view path, const JsonValue& body);
CliResult api_delete_status(const ApiClient& client, std::string_view path);

// `base` without trailing "/" followed directly by `path`.
std::string api_url(std::string_view base, std::string_view path);

// A path segment from a user, a file or a server answer, percent-encoded so that it
// stays one segment ("." and ".." included).
std::string path_segment(std::string_view segment);
// `pattern` with each "{}" replaced by the next segment, encoded:
// api_path("/v1/projects/{}/apps/{}", {project, app}). The counts must agree.
std::string api_path(std::string_view pattern, std::initializer_list<std::string_view> segments);

// The kind of a failure status: 400/422 Usage, 401/403 Auth, 404 NotFound,
// 409/412 Conflict, any other Failure.
ErrorKind kind_for_status(int status);
// A non-2xx answer as a CliError: the problem document's "detail" string, else
// "HTTP {status line}".
CliError status_failure(int status, std::string_view body);
// The result of a received answer: 2xx → JSON (null for a blank body; a number beyond the
// double range reads as null), else status_failure.
ApiResult interpret_response(int status, std::string_view body);

}  // namespace quarn
