// Pushing the packed site to the project's OCI registry: the registry token, blobs that
// the registry lacks, the empty config and the manifest under each tag.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "oci/pack.hpp"

namespace quarn::oci {

inline constexpr std::string_view kLayerMediaType = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view kEmptyConfigMediaType = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kSiteArtifactType = "application/vnd.quarn.static-site.v1";

// "https://" and the registry host, from the platform's registry domain written with or without
// leading "https://" and trailing "/"; an error naming the domain unless what is left is a host
// name or address with an optional port.
std::expected<std::string, std::string> registry_base(std::string_view domain);

// The manifest bytes for a layer: compact, keys sorted, nothing that depends on time.
std::string site_manifest(const SiteLayer& layer);

// A connected pusher for one repository, used for one push.
struct RegistryPush {
    std::string base;  // "https://" + the registry host
    std::string repo;  // project "/" app, each percent-encoded
    std::string token;
    net::HttpClient http;

    // Fetches a push token for project/app from the API (Basic "_token" and the API token).
    static std::expected<RegistryPush, std::string> connect(std::string_view api_base, std::string_view api_token,
                                                            std::string_view registry_host, std::string_view project,
                                                            std::string_view app);
    // Uploads the layer and the config, then PUTs the manifest under each tag and its
    // digest; returns (manifest digest, host/repo@digest).
    std::expected<std::pair<std::string, std::string>, std::string> push_site(SiteLayer layer,
                                                                            const std::vector<std::string>& tags);
};

// Sends the blob unless the registry already has it.
std::expected<void, std::string> upload_blob(const RegistryPush& pusher, const std::string& digest,
                                             std::string_view label, std::string bytes);

}  // namespace quarn::oci
