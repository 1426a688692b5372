// `app secrets`: an app's secret environment, kept by the platform in one secret named
// "app-{app}", written whole and rolled out by a redeploy unless staged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "globals.hpp"
#include "out.hpp"
#include "secrets_api.hpp"
#include "tree.hpp"

namespace quarn {

// The group's dispatcher and its verbs.
CliResult run_secrets(const Globals& g, const app_cmd::Secrets& group, const OutputContext& ctx);
CliResult run_secrets_list(const Globals& g, const secrets_cmd::List& verb, const OutputContext& ctx);
CliResult run_secrets_set(const Globals& g, const secrets_cmd::Set& verb, const OutputContext& ctx);
CliResult run_secrets_unset(const Globals& g, const secrets_cmd::Unset& verb, const OutputContext& ctx);
CliResult run_secrets_import(const Globals& g, const secrets_cmd::Import& verb, const OutputContext& ctx);

// KEY=VALUE lines of a .env file: comments, blank lines and lines without "=" skipped,
// key and value trimmed, double quotes around the value removed. Returns the count.
std::size_t parse_env_lines(std::string_view text, SecretValues& into);

}  // namespace quarn
