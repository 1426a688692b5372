// vm create: the boot volume from a template, then the VM, and its wait.
#include "vm/vm.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "context.hpp"
#include "util.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

// Far more than any boot configuration: a larger file is a mistake, read no further.
constexpr std::size_t kMaxUserData = std::size_t{1} << 20;
// How long a FIFO named for user data may wait for its writer: long enough to start one in
// another terminal, never forever.
constexpr auto kUserDataWriterWait = std::chrono::seconds(10);

// The id of the instance type given by its id or slug.
std::expected<std::string, CliError> find_instance_type(const ApiClient& client, std::string_view type) {
    // Fetches the whole catalog and matches `type` against each entry's metadata id or spec slug.
    auto answer = api_get(client, "/v1/instance-types");
    if (!answer) return std::unexpected(answer.error());
    if (const JsonValue* t = find_listed(*answer, type, {"/metadata/id", "/spec/slug"}))
        return required_id(*t, "instance type '" + std::string(type) + "'");
    return cli_error(ErrorKind::NotFound,
                     "no instance type '" + std::string(type) + "' — the catalog: `quarn vm types`");
}

// A literal, or "@" and the path of a UTF-8 file of at most kMaxUserData bytes: a regular file,
// or a pipe or device read to its end (`@/dev/stdin`, `@<(…)`).
std::expected<std::string, CliError> read_user_data(const std::string& text) {
    // A value without a leading "@" is sent as given and is not checked for UTF-8 here. For
    // "@cloud.yaml" the path read is "cloud.yaml".
    if (!text.starts_with("@")) return text;
    const std::string path = text.substr(1);
    auto content = read_stream(path, kMaxUserData, kUserDataWriterWait);
    // read_stream reports its own failures as text. The two known sentinel errors are recognised
    // and reworded: too large becomes a usage error, and nothing written gets the wait added, as
    // in "… within 10 s".
    if (!content && content.error() == kFileTooLarge)
        return cli_error(ErrorKind::Usage, "user data is larger than 1 MiB");
    if (!content && content.error() == kNothingWritten)
        content = std::unexpected(std::string(kNothingWritten) + " within " +
                                  std::to_string(kUserDataWriterWait.count()) + " s");
    // Only content read from a file is checked for UTF-8. Invalid bytes become one more read error
    // with the path attached.
    if (content && !is_valid_utf8(*content))
        content = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!content) return cli_error(ErrorKind::Usage, "cannot read user-data file " + path + ": " + content.error());
    return std::move(*content);
}

// The id of the Ready template named (or id'd) `image`, the
// project's catalog first.
std::expected<std::string, CliError> find_template(const ApiClient& client, std::string_view project,
                                                   const std::string& image) {
    // The project catalog is searched first, and the platform catalog is fetched only when it has
    // no match. A project template therefore wins over a platform one with the same name or id.
    auto own = api_get(client, api_path("/v1/projects/{}/templates", {project}));
    if (!own) return std::unexpected(own.error());
    const JsonValue* found = find_listed(*own, image);
    ApiResult platform;
    if (found == nullptr) {
        platform = api_get(client, "/v1/templates");
        if (!platform) return std::unexpected(platform.error());
        found = find_listed(*platform, image);
    }
    if (found == nullptr)
        return cli_error(ErrorKind::NotFound, "no image '" + image + "' in the project or platform catalog");
    const std::string phase = vm_phase(*found);
    // A template that matches but is not Ready is a Conflict rather than NotFound, and its current
    // phase is named in the message.
    if (phase != "Ready")
        return cli_error(ErrorKind::Conflict,
                         "image '" + image + "' is " + phase + ", not Ready — wait for the import to finish");
    return required_id(*found, "image '" + image + "'");
}

// Mints the boot volume and returns its id.
std::expected<std::string, CliError> mint_boot_volume(const ApiClient& client, std::string_view project,
                                                      const vm_cmd::Create& args, const OutputContext& ctx) {
    // The volume is named after the VM, so "web" gives "web-boot". Without --image it carries no
    // template.
    JsonValue volume{{"boot", true}, {"name", args.name + "-boot"}};
    if (args.image) {
        auto template_id = find_template(client, project, *args.image);
        if (!template_id) return std::unexpected(template_id.error());
        volume["template"] = std::move(*template_id);
    }
    if (args.disk) {
        // The size is given in GiB and sent as bytes. For --disk 20 that is 20 × 1073741824 =
        // 21474836480. A product beyond int64 is reported as a usage error instead of wrapping.
        if (*args.disk < 1) return cli_error(ErrorKind::Usage, "--disk must be ≥ 1 (GiB)");
        std::int64_t bytes = 0;
        if (__builtin_mul_overflow(*args.disk, kGiB, &bytes))
            return cli_error(ErrorKind::Usage, "--disk " + std::to_string(*args.disk) + " GiB is too large");
        volume["sizeBytes"] = bytes;
    }
    if (args.class_) volume["class"] = *args.class_;
    // The volume exists once this POST succeeds. Any later failure in create_vm leaves it in
    // place.
    auto answer = api_post(client, api_path("/v1/projects/{}/volumes", {project}), JsonValue{{"spec", volume}});
    if (!answer) return std::unexpected(answer.error());
    auto id = id_of(*answer);
    // The VM request names its boot volume: it may not go on without the id.
    if (!id) return cli_error(ErrorKind::Failure, "volume response missing id");
    emit_event(ctx, "→ boot disk minted (" + escape_controls(short_id(*id)) + ")",
               JsonValue{{"step", "volume"}, {"volume", *id}});
    return std::move(*id);
}

}  // namespace

CliResult create_vm(const ApiClient& client, std::string_view project, const vm_cmd::Create& args,
                    const OutputContext& ctx) {
    // Every check and lookup that needs no new resource (class, instance type, user data) runs
    // before the boot volume is minted. A bad argument therefore returns before anything is
    // created.
    if (args.class_ && *args.class_ != "local" && *args.class_ != "replicated")
        return cli_error(ErrorKind::Usage, "invalid --class '" + *args.class_ + "' (local | replicated)");
    auto type_id = find_instance_type(client, args.type);
    if (!type_id) return std::unexpected(type_id.error());
    std::optional<std::string> user_data;
    if (args.user_data) {
        auto text = read_user_data(*args.user_data);
        if (!text) return std::unexpected(text.error());
        user_data = std::move(*text);
    }

    std::string volume_id;
    if (args.volume) {
        volume_id = *args.volume;
    } else {
        auto minted = mint_boot_volume(client, project, args, ctx);
        if (!minted) return std::unexpected(minted.error());
        volume_id = std::move(*minted);
    }
    // Only a volume minted here from an image is patched to name the VM. A --volume given by the
    // user, or a minted disk without an image, is left as it is.
    const bool attach = !args.volume && args.image;

    auto network = resolve_network(client, project, args.network);
    if (!network) return std::unexpected(network.error());
    JsonValue nic{{"network", *network}};
    if (!args.security_group.empty()) {
        // The security groups are listed once, and each reference is resolved against that one
        // listing. The first one that does not resolve aborts the command before the VM is posted.
        auto list = api_get(client, api_path("/v1/projects/{}/security-groups", {project}));
        if (!list) return std::unexpected(list.error());
        JsonValue groups = JsonValue::array();
        for (const auto& ref : args.security_group) {
            auto id = find_existing_id(*list, ref, "security group '" + ref + "'",
                                       "security group '" + ref + "' not found in " + std::string(project));
            if (!id) return std::unexpected(id.error());
            groups.push_back(std::move(*id));
        }
        nic["securityGroups"] = std::move(groups);
    }

    JsonValue spec{{"desiredState", args.stopped ? "Stopped" : "Running"},
                   {"instanceType", *type_id},
                   {"name", args.name},
                   {"nics", JsonValue::array({std::move(nic)})},
                   {"volumeId", volume_id}};
    if (user_data) spec["userData"] = *user_data;
    auto created = api_post(client, api_path("/v1/projects/{}/vms", {project}), JsonValue{{"spec", std::move(spec)}});
    if (!created) return std::unexpected(created.error());
    // The command waits for Running unless the VM is created stopped or --detach is given.
    const bool waits = !args.stopped && !args.detach;
    const auto vm_id = id_of(*created);
    // The attach names the VM and the wait polls it: neither may go on without its id.
    if (!vm_id && (attach || waits)) return cli_error(ErrorKind::Failure, "vm response missing id");
    // When there is no id and the command neither attaches nor waits, an empty id is carried into
    // the event and the result.
    const std::string id = vm_id.value_or("");
    emit_event(ctx, "→ created " + escape_controls(args.name) + " (" + escape_controls(short_id(id)) + ")",
               JsonValue{{"id", id}, {"step", "vm"}});

    if (attach) {
        // The patch links the boot volume to the new VM by its id. On failure its result is
        // returned as it stands, after the VM has already been created.
        auto patched = api_patch_status(client, api_path("/v1/projects/{}/volumes/{}", {project, volume_id}),
                                        JsonValue{{"spec", {{"boot", true}, {"vmId", id}}}});
        if (!patched) return patched;
    }

    if (!waits) {
        print_human(ctx, "✓ Created " + escape_controls(args.name) + " (" +
                             (args.stopped ? "stopped — start it with `quarn vm start`" : "starting") + ").");
        emit_ok(ctx, JsonValue{{"detached", args.detach}, {"id", id}, {"name", args.name}, {"stopped", args.stopped}});
        return {};
    }
    auto last = wait_for_vm_phase(client, project, id, "Running", args.timeout, ctx);
    if (!last) return std::unexpected(last.error());
    print_human(ctx, "✓ " + escape_controls(args.name) + " is Running (" +
                         escape_controls(primary_nic_addresses(*last)) + ").");
    emit_ok(ctx, std::move(*last));
    return {};
}

}  // namespace quarn
