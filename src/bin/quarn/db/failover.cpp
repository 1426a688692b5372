// db failover: automatic failover of a replicated database switched on or off.
#include "db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context.hpp"
#include "db/local.hpp"
#include "util/text.hpp"

namespace quarn {

using db_local::existing_instance_id;
using db_local::instance_path;

CliResult run_db_failover(const Globals& g, const db_cmd::Failover& args, const OutputContext& ctx) {
    const auto state = parse_failover_state(args.state);
    if (!state) return std::unexpected(state.error());
    const bool on = *state;
    if (!on && args.after) return cli_error(ErrorKind::Usage, "--after only means something with `on`");
    auto target = open_target(g, Reach::Project);
    if (!target) return std::unexpected(target.error());
    const Target& t = *target;
    auto id = existing_instance_id(t.client, t.project, args.name);
    if (!id) return std::unexpected(id.error());
    auto answer = api_patch(t.client, instance_path(t.project, *id), failover_body(on, args.after));
    if (!answer) return std::unexpected(answer.error());
    const JsonValue* found = member_at(*answer, "/spec/params");
    JsonValue params = found ? *found : JsonValue(nullptr);
    if (on) {
        // The grace of the answer's params when it is a non-negative integer.
        const auto grace = uint_at(params, "/autoFailoverGraceSeconds");
        print_human(ctx, "✓ " + escape_controls(args.name) + ": the platform promotes the replica after " +
                             (grace ? std::to_string(*grace) + " s" : std::string("the provider's default")) +
                             " of an unreachable primary.");
        print_human(ctx, "  It promotes only when the replica also reports its link down; the unreplicated tail is "
                         "discarded.");
    } else {
        print_human(ctx, "✓ " + escape_controls(args.name) +
                             ": automatic failover off — nothing moves the write address until you promote the "
                             "replica yourself.");
    }
    emit_ok(ctx, JsonValue{{"autoFailover", on}, {"name", args.name}, {"params", std::move(params)}});
    return {};
}

JsonValue failover_body(bool on, std::optional<std::uint64_t> after) {
    JsonValue grace = on && after ? JsonValue(*after) : JsonValue(nullptr);
    return JsonValue{{"spec", {{"params", {{"autoFailover", on}, {"autoFailoverGraceSeconds", std::move(grace)}}}}}};
}

std::expected<bool, CliError> parse_failover_state(std::string_view state) {
    const std::string word = ascii_lower(trim_ws(state));
    for (std::string_view on : {"on", "yes", "true", "enable", "enabled"})
        if (word == on) return true;
    for (std::string_view off : {"off", "no", "false", "disable", "disabled"})
        if (word == off) return false;
    return cli_error(ErrorKind::Usage, "expected `on` or `off`, got '" + word + "'");
}

}  // namespace quarn
