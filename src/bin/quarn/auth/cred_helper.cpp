// The docker credential-helper protocol: docker and podman run us as
// docker-credential-quarn with one verb and the request on stdin.
#include "api.hpp"
#include "auth/auth.hpp"
#include "credentials.hpp"
#include "handlers.hpp"
#include "json.hpp"
#include "util/file.hpp"
#include "util/stdin.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// What docker's own helpers answer for a host they hold nothing for; docker matches this text.
constexpr std::string_view kNotFound = "credentials not found in native keychain";

// docker's config.json as a document; null when it is missing or unreadable.
JsonValue read_docker_config() {
    const auto path = docker_config_path();
    if (!path) return nullptr;
    const auto text = read_file(*path);
    if (!text) return nullptr;
    JsonValue doc = parse_json(*text);
    if (doc.is_discarded()) return nullptr;
    return doc;
}

int helper_get() {
    std::string input = read_stdin_bytes().text;  // a failed read keeps what came before it
    if (!is_valid_utf8(input)) input.clear();
    const std::string address(trim_ws(input));

    // Our session token is for our registry only: never hand it to any other host.
    if (!helper_serves(address, read_docker_config())) {
        out::write_stdout(std::string(kNotFound) + "\n");
        out::flush_stdout();
        return 1;
    }

    auto creds = Credentials::resolve(std::nullopt);
    if (!creds) {
        out::write_stderr(std::string(kNotLoggedInMessage) + "\n");
        return 3;
    }
    const bool service_account = creds->is_service_account();
    const auto token = refresh_session(*creds);
    if (!token) {
        out::write_stderr(escape_controls(token.error()) + "\n");
        return 3;
    }

    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["Secret"] = *token;
    answer["ServerURL"] = address;
    answer["Username"] = service_account ? "_apikey" : "_token";
    out::write_stdout(dump_json_in_order(answer) + "\n");
    out::flush_stdout();
    return 0;
}

}  // namespace

int run_credential_helper(std::string_view verb) {
    if (verb == "get") return helper_get();
    if (verb == "store" || verb == "erase") return 0;
    if (verb == "list") {
        out::write_stdout("{}");
        out::flush_stdout();
        return 0;
    }
    out::write_stderr("docker-credential-quarn: unknown verb '" + escape_controls(verb) + "'\n");
    return 2;
}

}  // namespace quarn
