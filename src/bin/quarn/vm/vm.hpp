// The vm group: its verbs, finding a VM, the convergence wait, the display helpers that the
// group's verbs share, and VM creation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"
#include "globals.hpp"
#include "wait.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

// Bytes in a GiB: the unit of --disk and of the migrate estimate.
inline constexpr std::int64_t kGiB = 1073741824;

// "/v1/projects/{project}/vms/{id}", each segment encoded.
std::string vm_path(std::string_view project, std::string_view vm_id);
// The id of the VM named (or id'd) `vm` in `project`; kind NotFound when it is not there.
std::expected<std::string, CliError> resolve_vm_id(const ApiClient& client, std::string_view project,
                                                   std::string_view vm);

// Instance-type ids with their objects, in the platform's order.
using InstanceTypes = std::vector<std::pair<std::string, JsonValue>>;
// The catalog in an answer of GET /v1/instance-types: elements without a string id are left out.
InstanceTypes instance_types_from(const JsonValue& answer);
// The catalog from the platform; empty when the request fails.
InstanceTypes fetch_instance_types(const ApiClient& client);
// "-" without an id; the catalog's slug for it, else the id itself.
std::string instance_type_slug(const InstanceTypes& catalog, const std::optional<std::string>& id);
// The primary NIC's IPv4 (else IPv6) address, else the first NIC's, else "-".
std::string primary_nic_addresses(const JsonValue& vm);
// Ids of 14 bytes or more as their first 8 bytes, "…" and their last 4.
std::string short_id(std::string_view id);

// The human lines of `vm status` (server text escaped), `reference` being what the user typed.
std::vector<std::string> vm_status_lines(const JsonValue& vm, std::string_view reference, std::string_view id,
                                         const InstanceTypes& catalog);
// The human lines of a migrate estimate, before its event.
std::vector<std::string> migrate_estimate_lines(const JsonValue& estimate);

// The VM's /status/phase, "?" when absent.
std::string vm_phase(const JsonValue& vm);
// The wait's status line: the phase ("?" when absent), then " — " and the message when there is one.
std::string vm_status_line(const JsonValue& vm);
// The last answer of a wait: itself at `target`, kind DeployFailed at "Failed", else kind Timeout.
std::expected<JsonValue, CliError> judge_vm_phase(JsonValue last, std::string_view target);
// The seams of the VM's wait: one GET of the VM, a sleep, the clock.
using VmWaitSteps = WaitSteps<JsonValue>;
// The VM's wait: a status line per change, terminal at `target` or "Failed", judged by
// judge_vm_phase (a deadline passed is kind Timeout).
WaitShape<JsonValue, JsonValue> vm_wait_shape(std::string_view target);
// The wait on the platform: its deadline is the --timeout text from now.
std::expected<JsonValue, CliError> wait_for_vm_phase(const ApiClient& client, std::string_view project,
                                                     std::string_view vm_id, std::string_view target,
                                                     std::string_view timeout, const OutputContext& ctx);

// `vm create` on a connected project: instance type, boot volume, network, security groups,
// the VM, the attach, the wait.
CliResult create_vm(const ApiClient& client, std::string_view project, const vm_cmd::Create& args,
                    const OutputContext& ctx);

// The verbs, each on the project's Target (context.hpp).
CliResult run_vm_list(const Globals& g, const vm_cmd::List& verb, const OutputContext& ctx);
CliResult run_vm_types(const Globals& g, const vm_cmd::Types& verb, const OutputContext& ctx);
CliResult run_vm_create(const Globals& g, const vm_cmd::Create& verb, const OutputContext& ctx);
CliResult run_vm_status(const Globals& g, const vm_cmd::Status& verb, const OutputContext& ctx);
CliResult run_vm_start(const Globals& g, const vm_cmd::Start& verb, const OutputContext& ctx);
CliResult run_vm_stop(const Globals& g, const vm_cmd::Stop& verb, const OutputContext& ctx);
CliResult run_vm_console(const Globals& g, const vm_cmd::Console& verb, const OutputContext& ctx);
CliResult run_vm_archive(const Globals& g, const vm_cmd::Archive& verb, const OutputContext& ctx);
CliResult run_vm_migrate(const Globals& g, const vm_cmd::Migrate& verb, const OutputContext& ctx);
CliResult run_vm_destroy(const Globals& g, const vm_cmd::Destroy& verb, const OutputContext& ctx);

}  // namespace quarn
