// `app domains`: the custom host names of one app with their DNS and certificate state.
#pragma once

#include <optional>
#include <string_view>

#include "out.hpp"
#include "tree.hpp"

namespace quarn {

CliResult run_domains(const Cli& cli, const std::optional<DomainsCommand>& verb, const OutputContext& ctx);

// A copy of the first object of `domains` whose "hostname" is the string `host`.
std::optional<JsonValue> find_domain(const JsonValue& domains, std::string_view host);

}  // namespace quarn
