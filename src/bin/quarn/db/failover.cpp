// db failover: automatic failover of a replicated database switched on or off.
#include "db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/local.hpp"
#include "util/text.hpp"

namespace quarn {

CliResult db_local::db_failover(const DbTarget& t, const db_cmd::Failover& args, bool on, const OutputContext& ctx) {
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
