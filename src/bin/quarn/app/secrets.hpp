// `app secrets`: an app's secret environment, kept by the platform in one secret named
// "app-{app}", written whole and rolled out by a redeploy unless staged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "out.hpp"
#include "secrets_api.hpp"
#include "tree.hpp"

namespace quarn {

CliResult run_secrets(const Cli& cli, const std::optional<SecretsCommand>& verb, const OutputContext& ctx);

// KEY=VALUE lines of a .env file: comments, blank lines and lines without "=" skipped,
// key and value trimmed, double quotes around the value removed. Returns the count.
std::size_t parse_env_lines(std::string_view text, SecretValues& into);

}  // namespace quarn
