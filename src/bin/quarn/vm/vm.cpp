// The vm group: its dispatcher, its verbs on the project's Target (create's body is in create.cpp,
// the console's in console.cpp), finding a VM by name or id, and the convergence wait.
#include "vm/vm.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
#include "globals.hpp"
#include "handlers.hpp"
#include "table.hpp"
#include "util.hpp"
#include "util/text.hpp"
#include "vm/console.hpp"

namespace quarn {

namespace {

// The ipv4Address, else the ipv6Address, of a NIC object.
std::optional<std::string> nic_address(const JsonValue& nic) {
    // An IPv4 address is preferred. The IPv6 address is used only when the NIC has no ipv4Address
    // text.
    if (auto v4 = text_member(nic, "/ipv4Address")) return v4;
    return text_member(nic, "/ipv6Address");
}

// A verb on one VM: the project's target and the id of the VM named (or id'd) `reference`.
struct OneVm {
    Target target;
    std::string id;
};

// Opens the project target first, then resolves `reference` in that project. Either failure is
// passed through unchanged.
std::expected<OneVm, CliError> open_vm(const Globals& g, std::string_view reference) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    auto id = resolve_vm_id(target->client, target->project, reference);
    if (!id) return std::unexpected(id.error());
    return OneVm{std::move(*target), std::move(*id)};
}

}  // namespace

CliResult run_vm_list(const Globals& g, const vm_cmd::List&, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    auto answer = api_get(t.client, api_path("/v1/projects/{}/vms", {t.project}));
    if (!answer) return std::unexpected(answer.error());
    // In JSON mode the catalog is not fetched and the heading is empty. The rows are built only
    // for human output, where the catalog turns instance type ids into slugs.
    const InstanceTypes catalog = ctx.json ? InstanceTypes{} : fetch_instance_types(t.client);
    const std::string heading = ctx.json ? std::string() : scope_heading(t.client, "VMs", t.project);
    emit_listing(ctx, heading, header_cells({"NAME", "PHASE", "TYPE", "NODE", "IP"}), std::move(*answer),
                 "No VMs in this project.", [&](const JsonValue& vm) {
                     return std::vector<Cell>{cell(text_member(vm, "/spec/name").value_or("?")), cell(vm_phase(vm)),
                                              cell(instance_type_slug(catalog, text_member(vm, "/spec/instanceType"))),
                                              cell(text_member(vm, "/status/node").value_or("-")),
                                              cell(primary_nic_addresses(vm))};
                 });
    return {};
}

CliResult run_vm_types(const Globals& g, const vm_cmd::Types&, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    auto answer = api_get(target->client, "/v1/instance-types");
    if (!answer) return std::unexpected(answer.error());
    emit_listing(ctx, "Instance types", {cell("TYPE"), Cell{"VCPU", true}, Cell{"MEM", true}, cell("CATEGORY")},
                 std::move(*answer), "No instance types published.", [](const JsonValue& t) {
                     return std::vector<Cell>{cell(text_member(t, "/spec/slug").value_or("?")),
                                              Cell{std::to_string(int_member(t, "/spec/cpuCores")), true},
                                              Cell{std::to_string(int_member(t, "/spec/memoryMb")) + "Mi", true},
                                              cell(text_member(t, "/spec/category").value_or(""))};
                 });
    return {};
}

CliResult run_vm_create(const Globals& g, const vm_cmd::Create& verb, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    return create_vm(target->client, target->project, verb, ctx);
}

CliResult run_vm_status(const Globals& g, const vm_cmd::Status& verb, const OutputContext& ctx) {
    // Fields missing from the VM fall back to this reference (for the name) in the status lines.
    const std::string& reference = verb.name;
    auto vm_ref = open_vm(g, reference);
    if (!vm_ref) return std::unexpected(vm_ref.error());
    const Target& t = vm_ref->target;
    const std::string& id = vm_ref->id;
    auto vm = api_get(t.client, vm_path(t.project, id));
    if (!vm) return std::unexpected(vm.error());
    // Human lines are printed only outside JSON mode, and the VM object is emitted in both modes.
    if (!ctx.json)
        for (const auto& line : vm_status_lines(*vm, reference, id, fetch_instance_types(t.client)))
            print_human(ctx, line);
    emit_ok(ctx, std::move(*vm));
    return {};
}

namespace {

// start and stop: the desired state set, then (unless detached) the wait for it.
CliResult set_vm_desired_state(const Globals& g, const std::string& reference, std::string_view state, bool detach,
                               std::string_view timeout, const OutputContext& ctx) {
    auto vm_ref = open_vm(g, reference);
    if (!vm_ref) return std::unexpected(vm_ref.error());
    const Target& t = vm_ref->target;
    const std::string& id = vm_ref->id;
    const std::string path = vm_path(t.project, id);
    // The state string is sent as the desired state and also used as the phase to wait for, so
    // "Running" and "Stopped" must also be phase names.
    if (auto patched = api_patch_status(t.client, path, JsonValue{{"spec", {{"desiredState", std::string(state)}}}});
        !patched)
        return patched;
    // A detached call reports only the desired state it set, not the VM's phase.
    if (detach) {
        print_human(ctx, "✓ " + escape_controls(reference) + ": desired state " + std::string(state) + ".");
        emit_ok(ctx, JsonValue{{"desiredState", std::string(state)}, {"detached", true}, {"id", id}});
        return {};
    }
    auto last = wait_for_vm_phase(t.client, t.project, id, state, timeout, ctx);
    if (!last) return std::unexpected(last.error());
    print_human(ctx, "✓ " + escape_controls(reference) + " is " + std::string(state) + ".");
    emit_ok(ctx, std::move(*last));
    return {};
}

}  // namespace

CliResult run_vm_start(const Globals& g, const vm_cmd::Start& verb, const OutputContext& ctx) {
    return set_vm_desired_state(g, verb.name, "Running", verb.detach, verb.timeout, ctx);
}

CliResult run_vm_stop(const Globals& g, const vm_cmd::Stop& verb, const OutputContext& ctx) {
    return set_vm_desired_state(g, verb.name, "Stopped", verb.detach, verb.timeout, ctx);
}

CliResult run_vm_console(const Globals& g, const vm_cmd::Console& verb, const OutputContext& ctx) {
    auto vm_ref = open_vm(g, verb.name);
    if (!vm_ref) return std::unexpected(vm_ref.error());
    // The name as typed is passed as the reference that the attach notice shows.
    return attach_console(vm_ref->target.client, vm_ref->target.project, vm_ref->id, ctx, verb.name);
}

CliResult run_vm_archive(const Globals& g, const vm_cmd::Archive& verb, const OutputContext& ctx) {
    const std::string& reference = verb.name;
    auto vm_ref = open_vm(g, reference);
    if (!vm_ref) return std::unexpected(vm_ref.error());
    const Target& t = vm_ref->target;
    const std::string& id = vm_ref->id;
    // Archiving is a POST with an empty object body to the VM's archive path. The server's answer
    // is emitted as the result.
    auto answer = api_post(t.client, vm_path(t.project, id) + "/archive", JsonValue::object());
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ " + escape_controls(reference) + " is Archived — its bytes live only in the repository now.");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_vm_migrate(const Globals& g, const vm_cmd::Migrate& args, const OutputContext& ctx) {
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    // The hydration mode is checked before any request, so an invalid value costs no API call.
    if (args.hydration && *args.hydration != "eager" && *args.hydration != "background")
        return cli_error(ErrorKind::Usage, "invalid --hydration '" + *args.hydration + "' (eager | background)");
    auto id = resolve_vm_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    const std::string path = vm_path(t.project, *id) + "/migrate";
    // The estimate is a GET on the same path that the migration POSTs to. With --hydration eager
    // it becomes "…/migrate?hydration=eager".
    auto estimate = api_get(t.client, args.hydration ? path + "?hydration=" + *args.hydration : path);
    if (!estimate) return std::unexpected(estimate.error());
    if (!ctx.json)
        for (const auto& line : migrate_estimate_lines(*estimate)) print_human(ctx, line);
    emit_event(ctx, "migrate estimate", *estimate);
    // The estimate is always shown first. JSON mode cannot prompt, so without --yes it stops there
    // with a usage error, and a declined prompt returns confirm's result.
    if (!args.yes) {
        if (ctx.json)
            return cli_error(ErrorKind::Usage,
                             "refusing to migrate without --yes in --json mode (the estimate is in the event stream "
                             "above)");
        if (auto ok = confirm("Migrate '" + escape_controls(args.name) + "' to node " + escape_controls(args.to) +
                              "? [y/N]: ");
            !ok)
            return ok;
    }
    JsonValue spec{{"targetNode", args.to}};
    if (args.hydration) spec["hydration"] = *args.hydration;
    auto answer = api_post(t.client, path, JsonValue{{"spec", std::move(spec)}});
    if (!answer) return std::unexpected(answer.error());
    print_human(ctx, "✓ Migrating " + escape_controls(args.name) + " to " + escape_controls(args.to) +
                           " (status.migratingTo clears when the move lands).");
    emit_ok(ctx, std::move(*answer));
    return {};
}

CliResult run_vm_destroy(const Globals& g, const vm_cmd::Destroy& args, const OutputContext& ctx) {
    auto vm_ref = open_vm(g, args.name);
    if (!vm_ref) return std::unexpected(vm_ref.error());
    const Target& t = vm_ref->target;
    const std::string& id = vm_ref->id;
    if (!args.yes) {
        // JSON mode cannot prompt, so terminating there requires --yes.
        if (ctx.json) return cli_error(ErrorKind::Usage, "refusing to terminate without --yes in --json mode");
        if (auto ok = confirm("Terminate vm '" + escape_controls(args.name) +
                              "'? This frees its vNICs and boot volume. [y/N]: ");
            !ok)
            return ok;
    }
    // A failed delete returns its own result, and nothing is printed or emitted.
    if (auto gone = api_delete_status(t.client, vm_path(t.project, id)); !gone) return gone;
    print_human(ctx,
                "✓ Terminated " + escape_controls(args.name) + " (the row lingers as a tombstone until retention GC).");
    emit_ok(ctx, JsonValue{{"id", id}, {"terminated", true}});
    return {};
}


std::string vm_path(std::string_view project, std::string_view vm_id) {
    return api_path("/v1/projects/{}/vms/{}", {project, vm_id});
}

std::expected<std::string, CliError> resolve_vm_id(const ApiClient& client, std::string_view project,
                                                   std::string_view vm) {
    return resolve_item_id(client, project, "vms", "vm", vm);
}

InstanceTypes instance_types_from(const JsonValue& answer) {
    InstanceTypes catalog;
    // A non-array answer gives an empty catalog, and entries without a metadata id are skipped.
    // Each kept entry pairs the id with the whole type object.
    if (!answer.is_array()) return catalog;
    for (const auto& t : answer)
        if (auto id = text_member(t, "/metadata/id")) catalog.emplace_back(std::move(*id), t);
    return catalog;
}

InstanceTypes fetch_instance_types(const ApiClient& client) {
    const auto answer = api_get(client, "/v1/instance-types");
    // A failed fetch gives an empty catalog instead of an error, so listings still print and show
    // raw type ids.
    return answer ? instance_types_from(*answer) : InstanceTypes{};
}

std::string instance_type_slug(const InstanceTypes& catalog, const std::optional<std::string>& id) {
    // No id gives "-". An id not in the catalog, or a type without a slug, is shown as the id
    // itself.
    if (!id) return "-";
    for (const auto& [type_id, type] : catalog)
        if (type_id == *id) return text_member(type, "/spec/slug").value_or(*id);
    return *id;
}

std::string primary_nic_addresses(const JsonValue& vm) {
    const JsonValue* nics = member_at(vm, "/status/nics");
    // A missing, non-array or empty NIC list gives "-".
    if (nics == nullptr || !nics->is_array() || nics->empty()) return "-";
    for (const auto& nic : *nics) {
        // Only the first NIC with primary true is used. If it has no address, the loop stops and
        // the first NIC in the list is used instead, as it is when no NIC is primary.
        if (!bool_at(nic, "/primary").value_or(false)) continue;
        if (auto address = nic_address(nic)) return *address;
        break;  // only the first primary NIC counts
    }
    return nic_address((*nics)[0]).value_or("-");
}

std::string short_id(std::string_view id) {
    // Ids shorter than 14 bytes are shown whole. Longer ones keep the first 8 and the last 4
    // around "…", so a 36-byte id shows 13 characters.
    if (id.size() < 14) return std::string(id);
    return std::string(id.substr(0, 8)) + "…" + std::string(id.substr(id.size() - 4));
}

std::vector<std::string> vm_status_lines(const JsonValue& vm, std::string_view reference, std::string_view id,
                                         const InstanceTypes& catalog) {
    std::vector<std::string> lines;
    // Every value taken from the VM is escaped. The node, message, hydration and restore-point
    // lines appear only when those fields are present.
    lines.push_back("vm:      " + escape_controls(text_member(vm, "/spec/name").value_or(std::string(reference))));
    lines.push_back("id:      " + escape_controls(id));
    lines.push_back("phase:   " + escape_controls(vm_phase(vm)));
    lines.push_back("desired: " + escape_controls(text_member(vm, "/spec/desiredState").value_or("?")));
    lines.push_back("type:    " + escape_controls(instance_type_slug(catalog, text_member(vm, "/spec/instanceType"))) +
                    " (" + std::to_string(int_member(vm, "/spec/cpuCores")) + " vCPU, " +
                    std::to_string(int_member(vm, "/spec/memoryMb")) + " MiB)");
    if (auto node = text_member(vm, "/status/node")) lines.push_back("node:    " + escape_controls(*node));
    const JsonValue* nics = member_at(vm, "/status/nics");
    if (nics != nullptr && nics->is_array()) {
        for (const auto& nic : *nics) {
            std::string addresses;
            for (const char* key : {"/ipv4Address", "/ipv6Address"})
                if (auto a = text_member(nic, key)) addresses += (addresses.empty() ? "" : ", ") + *a;
            const auto network = text_member(nic, "/network");
            lines.push_back("nic:     " + escape_controls(addresses.empty() ? "-" : addresses) + " on " +
                            escape_controls(network ? short_id(*network) : "?"));
        }
    }
    if (auto message = text_member(vm, "/status/message")) lines.push_back("message: " + escape_controls(*message));
    if (auto percent = int_at(vm, "/status/hydration/percent"))
        lines.push_back("hydrating: " + std::to_string(*percent) + "% (I/O is coupled to the object store until done)");
    if (auto backup = text_member(vm, "/status/archivedFrom/backupId"))
        lines.push_back("restore point: " + escape_controls(short_id(*backup)) + " (" +
                        std::to_string(int_member(vm, "/status/archivedFrom/ageSeconds")) + "s old at restore)");
    return lines;
}

std::vector<std::string> migrate_estimate_lines(const JsonValue& estimate) {
    std::vector<std::string> lines;
    char gib[64];
    // The byte count is divided by kGiB and printed with one decimal, so 5368709120 bytes prints
    // "5.0".
    std::snprintf(gib, sizeof gib, "%.1f",
                  static_cast<double>(int_member(estimate, "/bytesToMove")) / static_cast<double>(kGiB));
    lines.push_back(std::string("move ") + gib + " GiB through the repository (" +
                    escape_controls(text_member(estimate, "/hydration").value_or("background")) + " hydration):");
    // When unavailableSeconds is absent, the downtime is reported as ~0s with a background start.
    if (auto down = int_at(estimate, "/unavailableSeconds"))
        lines.push_back("  unavailable for ~" + std::to_string(*down) +
                        "s; the instance cannot be started during the move");
    else
        lines.push_back("  unavailable ~0s (starts immediately, hydrates in the background)");
    if (auto window = int_at(estimate, "/hydrationSeconds"))
        lines.push_back("  hydration window ~" + std::to_string(*window) +
                        "s (I/O coupled to the object store until done)");
    // The fresh-backup line is added only when freshBackupRequired is true; an absent field counts
    // as false.
    if (bool_at(estimate, "/freshBackupRequired").value_or(false))
        lines.push_back("  a fresh restore point ships first (its size is a delta nobody can predict)");
    return lines;
}

// A VM without a phase text reads "?".
std::string vm_phase(const JsonValue& vm) { return text_member(vm, "/status/phase").value_or("?"); }

std::string vm_status_line(const JsonValue& vm) {
    std::string line = vm_phase(vm);
    const std::string message = text_member(vm, "/status/message").value_or("");
    // The message is appended only when it is not empty, as in "Running — booted".
    if (!message.empty()) line += " — " + message;
    return line;
}

// The wait stops at the wanted phase or at Failed. The verdict ignores its bool and judges only
// the last VM seen.
WaitShape<JsonValue, JsonValue> vm_wait_shape(std::string_view target) {
    const std::string wanted(target);
    return WaitShape<JsonValue, JsonValue>{
        .status_line = vm_status_line,
        .event =
            [](const JsonValue& vm) {
                return JsonValue{{"message", text_member(vm, "/status/message").value_or("")}, {"phase", vm_phase(vm)}};
            },
        .terminal =
            [wanted](const JsonValue& vm) {
                const std::string phase = vm_phase(vm);
                return phase == wanted || phase == "Failed";
            },
        .verdict = [wanted](JsonValue last, bool) { return judge_vm_phase(std::move(last), wanted); },
    };
}

std::expected<JsonValue, CliError> judge_vm_phase(JsonValue last, std::string_view target) {
    const std::string phase = vm_phase(last);
    // Reaching the target phase succeeds. Failed becomes DeployFailed with the VM's message, or
    // "vm failed" when the message is empty. Any other phase is treated as a timeout and names the
    // last phase.
    if (phase == target) return last;
    if (phase == "Failed") {
        const std::string message = text_member(last, "/status/message").value_or("");
        return cli_error(ErrorKind::DeployFailed, message.empty() ? "vm failed" : message);
    }
    return cli_error(ErrorKind::Timeout, "vm did not reach " + std::string(target) + " (last phase: " + phase +
                                             ") — it keeps converging; check `quarn vm status`");
}

std::expected<JsonValue, CliError> wait_for_vm_phase(const ApiClient& client, std::string_view project,
                                                     std::string_view vm_id, std::string_view target,
                                                     std::string_view timeout, const OutputContext& ctx) {
    // The deadline is derived from the timeout text and the current time, and the VM is then
    // polled by GET until run_wait stops.
    const auto deadline = deploy_deadline(WaitClock::now(), timeout);
    const std::string path = vm_path(project, vm_id);
    const VmWaitSteps steps{[&] { return api_get(client, path); }, sleep_for, [] { return WaitClock::now(); }};
    return run_wait(steps, deadline, vm_wait_shape(target), ctx);
}

// ---- the dispatcher ----

CliResult run_vm(const Globals& g, const cmd::Vm& group, const OutputContext& ctx) {
    using namespace vm_cmd;
    // A vm command given with no verb runs List.
    return std::visit(
        Overloaded{
            [&](const List& v) { return run_vm_list(g, v, ctx); },
            [&](const Types& v) { return run_vm_types(g, v, ctx); },
            [&](const Create& v) { return run_vm_create(g, v, ctx); },
            [&](const Status& v) { return run_vm_status(g, v, ctx); },
            [&](const Start& v) { return run_vm_start(g, v, ctx); },
            [&](const Stop& v) { return run_vm_stop(g, v, ctx); },
            [&](const Console& v) { return run_vm_console(g, v, ctx); },
            [&](const Archive& v) { return run_vm_archive(g, v, ctx); },
            [&](const Migrate& v) { return run_vm_migrate(g, v, ctx); },
            [&](const Destroy& v) { return run_vm_destroy(g, v, ctx); },
        },
        group.command.value_or(List{}));
}

}  // namespace quarn
