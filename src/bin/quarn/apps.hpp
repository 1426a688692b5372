// The app group: its dispatcher and the everyday commands on the project's apps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "out.hpp"
#include "tree.hpp"

namespace quarn {

// "/v1/projects/{project}/apps/{id}", each segment encoded.
std::string app_path(std::string_view project, std::string_view app_id);
// Exactly "yes" in any mix of ASCII letter cases.
bool is_yes_answer(std::string_view text);
// `args` without the "--" elements at its start.
std::vector<std::string> strip_leading_double_dash(const std::vector<std::string>& args);
// A member of `item` at `pointer` (such as "/status/currentVersion") as a signed 64-bit
// integer; 0 when absent, not an integer, or out of range.
std::int64_t int_member(const JsonValue& item, const char* pointer);
// A member at `pointer` when it is a string.
std::optional<std::string> text_member(const JsonValue& item, const char* pointer);

CliResult run_app_list(const Cli& cli, const OutputContext& ctx);
CliResult run_app_status(const Cli& cli, const OutputContext& ctx);
CliResult run_app_open(const Cli& cli, const OutputContext& ctx);
CliResult run_app_scale(const Cli& cli, const app_cmd::Scale& args, const OutputContext& ctx);
CliResult run_app_run(const Cli& cli, const app_cmd::Run& args, const OutputContext& ctx);
CliResult run_app_runs(const Cli& cli, const OutputContext& ctx);
CliResult run_app_releases(const Cli& cli, const OutputContext& ctx);
CliResult run_app_rollback(const Cli& cli, const app_cmd::Rollback& args, const OutputContext& ctx);
CliResult run_app_destroy(const Cli& cli, const app_cmd::Destroy& args, const OutputContext& ctx);

}  // namespace quarn
