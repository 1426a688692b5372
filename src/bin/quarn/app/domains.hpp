// `app domains`: the custom host names of one app with their DNS and certificate state.
#pragma once

#include <optional>
#include <string_view>

#include "globals.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

// The group's dispatcher and its verbs.
CliResult run_domains(const Globals& g, const app_cmd::Domains& group, const OutputContext& ctx);
CliResult run_domains_list(const Globals& g, const domains_cmd::List& verb, const OutputContext& ctx);
CliResult run_domains_add(const Globals& g, const domains_cmd::Add& verb, const OutputContext& ctx);
CliResult run_domains_remove(const Globals& g, const domains_cmd::Remove& verb, const OutputContext& ctx);
CliResult run_domains_check(const Globals& g, const domains_cmd::Check& verb, const OutputContext& ctx);

// A copy of the first object of `domains` whose "hostname" is the string `host`.
std::optional<JsonValue> find_domain(const JsonValue& domains, std::string_view host);

}  // namespace quarn
