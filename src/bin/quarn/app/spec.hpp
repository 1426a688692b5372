// The deploy spec posted to the project's apps collection and the built-in size catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "api.hpp"
#include "app_toml.hpp"
#include "out.hpp"

namespace quarn {

struct AppSize {
    std::string_view name;
    std::int64_t cpu_millis;  // thousandths of a virtual CPU
    std::int64_t memory_mb;   // MiB
};

// (CPU, memory) of a catalog size matched exactly; (0, 0) for an absent or unknown name.
std::pair<std::int64_t, std::int64_t> size_resources(const std::optional<std::string>& size);

// {"spec": {…}} from the document and an optional image override; kind Usage when there
// is no usable image.
std::expected<JsonValue, CliError> build_deploy_spec(const AppToml& doc, const std::optional<std::string>& image);

// Packs [static].dir (else "dist"), pushes it to the project's registry tagged with the
// next release number and "latest", and returns the pushed reference for the deploy spec.
std::expected<std::string, CliError> push_static_site(const ApiClient& client, std::string_view project,
                                                      const AppToml& doc, const OutputContext& ctx);

// The catalog as the data of `app sizes` (run_app_sizes, declared with the other verbs in apps.hpp).
JsonValue sizes_to_json();

}  // namespace quarn
