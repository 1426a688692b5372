/*
 * Pushes a packed site to an OCI registry over HTTPS. connect() turns the registry domain into an
 * https base and fetches a bearer token scoped to push and pull the urlencoded project/app
 * repository, which it keeps with one HTTP client. push_site() then uploads the layer and the
 * two-byte empty config as blobs, skipping any the registry already reports. It then puts the
 * manifest under each tag and under its own digest. Every registry request carries the token. HEAD
 * requests follow redirects by a rule built from the base, all others only same-origin redirects,
 * and an upload Location must share the registry's origin.
 */
#include "oci/registry.hpp"

#include <optional>

#include "digest.hpp"
#include "json.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace quarn::oci {

namespace {

// Converted to milliseconds for the client built in connect().
constexpr auto kRegistryTimeout = std::chrono::seconds(300);
constexpr std::string_view kHttps = "https://";

// A URL as it may appear in a message: no user information, query or fragment.
std::string url_for_message(std::string_view url) {
    UriParts p = split_uri(url);
    if (p.authority)
        if (const auto userinfo = split_authority(*p.authority).userinfo) p.authority->erase(0, userinfo->size() + 1);
    p.query.reset();
    p.fragment.reset();
    return join_uri(p);
}

bool visible_ascii(std::string_view text) {
    if (text.empty()) return false;
    // Bytes of 0x80 and above are negative as a signed char and fail the first test, so only
    // printable ASCII without spaces passes.
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// A body that failed to arrive gives empty text; other bytes are decoded leniently for messages.
std::string body_text(const net::Response& resp) { return resp.body_error ? std::string() : utf8_lossy(resp.body); }

net::Request registry_request(const RegistryPush& p, net::Method method, std::string url) {
    net::Request req;
    req.method = method;
    req.url = std::move(url);
    // Every registry request carries the bearer token, so where redirects may lead is set per
    // method below.
    req.headers.push_back({"Authorization", "Bearer " + p.token});
    if (method == net::Method::Head) {
        // A registry may send reads of its blobs to its storage, another origin: they follow an
        // https redirect there, without the token (the client keeps credentials on their origin).
        req.redirect_allowed = [base = p.base](std::string_view to) {
            return net::redirect_keeps_base_rule(base, to);
        };
    } else {
        // The token and a body are for the registry alone: they never follow a redirect elsewhere.
        req.same_origin_redirects_only = true;
    }
    return req;
}

}  // namespace

std::expected<std::string, std::string> registry_base(std::string_view domain) {
    std::string_view host = domain;
    while (host.starts_with(kHttps)) host.remove_prefix(kHttps.size());
    while (host.ends_with('/')) host.remove_suffix(1);
    const auto refuse = [&] {
        return std::unexpected("the registry domain '" + std::string(domain) +
                               "' is not a host name or address with an optional port");
    };
    const Authority a = split_authority(host);
    // value_or(0) makes a port that does not parse and a port of 0 both refused.
    if (!a.well_formed || a.userinfo || (a.port && !port_number(*a.port).value_or(0))) return refuse();
    const std::string_view name = host_name(a.host);
    // A bracketed host must have at least two characters, all hex digits, colons or dots; other
    // hosts allow letters, digits, '-', '.' and '_'.
    if (a.host.starts_with('[')) {
        if (name.size() < 2) return refuse();
        for (char c : name)
            if (!is_hex(c) && c != ':' && c != '.') return refuse();
    } else {
        if (name.empty()) return refuse();
        for (char c : name)
            if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '.' && c != '_')
                return refuse();
    }
    return std::string(kHttps) + std::string(host);
}

std::string site_manifest(const SiteLayer& layer) {
    // The creation time is fixed, so the manifest bytes and their digest depend only on the layer;
    // the config entry describes the two bytes "{}".
    const JsonValue manifest = {
        {"annotations",
         {{"dev.quarn.site.files", std::to_string(layer.files)},
          {"org.opencontainers.image.created", "1970-01-01T00:00:00Z"}}},
        {"artifactType", kSiteArtifactType},
        {"config", {{"digest", sha256_digest("{}")}, {"mediaType", kEmptyConfigMediaType}, {"size", 2}}},
        {"layers", JsonValue::array({{{"digest", layer.digest}, {"mediaType", kLayerMediaType},
                                     {"size", layer.size}}})},
        {"mediaType", kManifestMediaType},
        {"schemaVersion", 2},
    };
    return dump_json(manifest);
}

std::expected<RegistryPush, std::string> RegistryPush::connect(std::string_view api_base, std::string_view api_token,
                                                               std::string_view registry_host,
                                                               std::string_view project, std::string_view app) {
    auto base = registry_base(registry_host);
    if (!base) return std::unexpected(base.error());
    // The token and base are filled in below, once the token answer has been checked.
    RegistryPush p{{}, urlencode(project) + "/" + urlencode(app), {},
                   net::HttpClient(net::ClientOptions{std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          kRegistryTimeout),
                                                      true, 10})};

    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    const std::string scope = "repository:" + p.repo + ":push,pull";
    net::Request req;
    req.url = std::string(api_base) + "/v1/registry/token?service=quarn-registry&scope=" + urlencode(scope);
    // Basic credentials with the user "_token" and the API token as password.
    req.headers.push_back({"Authorization", "Basic " + base64_encode("_token:" + std::string(api_token))});
    req.same_origin_redirects_only = true;
    // Bounds the size of the token answer that is read.
    req.max_body = net::kMaxTokenAnswerBytes;
    auto resp = p.http.send(req);
    if (!resp) return std::unexpected("registry token request failed: " + resp.error());
    const std::string body = body_text(*resp);
    if (!net::is_2xx(resp->status))
        return std::unexpected("registry token denied (" + net::status_line(resp->status) +
                               ") — do you have registry.write on " + std::string(project) + "? " + body);
    auto doc = parse_json_answer(body);
    if (!doc) return std::unexpected("bad token response: " + doc.error());
    // "token" when the answer has it, whatever it holds; else "access_token".
    const std::string* token =
        member_at(*doc, "/token") != nullptr ? string_at(*doc, "/token") : string_at(*doc, "/access_token");
    if (token == nullptr) return std::unexpected("registry token response had no token");
    p.token = *token;

    // The base is stored only after a token was obtained, so a failed connect returns no partial
    // push.
    p.base = std::move(*base);
    return p;
}

std::expected<void, std::string> upload_blob(const RegistryPush& p, const std::string& digest, std::string_view label,
                                             std::string bytes) {
    const std::string blobs = p.base + "/v2/" + p.repo + "/blobs/";
    auto head = p.http.send(registry_request(p, net::Method::Head, blobs + digest));
    if (!head) return std::unexpected("blob HEAD: " + head.error());
    // A 2xx HEAD means the registry already holds the blob, so it is not sent again; any other
    // status goes on to upload.
    if (net::is_2xx(head->status)) return {};

    const std::string start_url = blobs + "uploads/";
    auto start = p.http.send(registry_request(p, net::Method::Post, start_url));
    if (!start) return std::unexpected("upload start: " + start.error());
    if (!net::is_2xx(start->status))
        return std::unexpected("upload start for " + std::string(label) + ": HTTP " + net::status_line(start->status));
    const auto location = start->header("location");
    if (!location || !visible_ascii(*location)) return std::unexpected("upload start returned no Location");

    // The Location is resolved against the POST's final URL, or against the start URL when the
    // client reports none.
    auto resolved = resolve_url(start->url.empty() ? start_url : start->url, *location);
    // The token and the layer go to the registry's origin alone (scheme, host and port), as a
    // redirect is judged: another port of the same host is another service.
    const auto origin = resolved ? url_origin(*resolved) : std::nullopt;
    // An unresolvable Location yields no origin and is refused like a foreign one.
    if (!origin || origin != url_origin(p.base))
        return std::unexpected("upload start returned a Location on another host or without https: " +
                               url_for_message(*location));
    UriParts put_target = split_uri(*resolved);
    put_target.fragment.reset();
    std::string url = join_uri(put_target);
    // The digest joins any query the Location carries: "?state=x" becomes "?state=x&digest=…".
    url += put_target.query ? "&" : "?";
    url += "digest=" + urlencode(digest);

    net::Request put = registry_request(p, net::Method::Put, std::move(url));
    // The whole blob goes in one PUT body.
    put.body = std::move(bytes);
    put.content_type = "application/octet-stream";
    auto done = p.http.send(put);
    if (!done) return std::unexpected("blob upload: " + done.error());
    if (!net::is_2xx(done->status))
        return std::unexpected("blob upload for " + std::string(label) + ": HTTP " + net::status_line(done->status));
    return {};
}

std::expected<std::pair<std::string, std::string>, std::string> RegistryPush::push_site(
    SiteLayer layer, const std::vector<std::string>& tags) {
    // The manifest is built before layer.bytes is moved into the upload.
    const std::string manifest = site_manifest(layer);
    if (auto up = upload_blob(*this, layer.digest, "site layer", std::move(layer.bytes)); !up)
        return std::unexpected(up.error());
    if (auto up = upload_blob(*this, sha256_digest("{}"), "empty config", "{}"); !up) return std::unexpected(up.error());

    const std::string digest = sha256_digest(manifest);
    // Tags are put first and the digest last; the first failed PUT stops the rest.
    std::vector<std::string> references = tags;
    references.push_back(digest);
    for (const auto& ref : references) {
        net::Request put = registry_request(*this, net::Method::Put, base + "/v2/" + repo + "/manifests/" + ref);
        put.body = manifest;
        put.content_type = std::string(kManifestMediaType);
        auto resp = http.send(put);
        if (!resp) return std::unexpected("manifest PUT: " + resp.error());
        if (!net::is_2xx(resp->status))
            return std::unexpected("manifest PUT " + ref + ": HTTP " + net::status_line(resp->status) + " " +
                                   body_text(*resp));
    }
    return std::pair{digest, base.substr(kHttps.size()) + "/" + repo + "@" + digest};
}

}  // namespace quarn::oci
