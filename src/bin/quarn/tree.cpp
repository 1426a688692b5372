#include "tree.hpp"

#include <utility>

namespace quarn {
namespace {

using args::CommandSpec;
using args::OptSpec;
using args::PosSpec;
using args::ValueType;

std::string upper(std::string_view id) {
    std::string s(id);
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Fluent builder for one option: the long name and value name follow from the id.
struct Opt {
    OptSpec s;
    Opt(std::string id, ValueType type) {
        s.long_name = id;
        for (auto& c : s.long_name)
            if (c == '_') c = '-';
        if (type != ValueType::Flag) s.value_name = upper(id);
        s.id = std::move(id);
        s.type = type;
    }
    Opt&& help(std::string h) && { s.help = std::move(h); return std::move(*this); }
    Opt&& short_name(char c) && { s.short_name = c; return std::move(*this); }
    Opt&& long_name(std::string n) && { s.long_name = std::move(n); return std::move(*this); }
    Opt&& value_name(std::string v) && { s.value_name = std::move(v); return std::move(*this); }
    Opt&& def(std::string d) && { s.has_default = true; s.default_value = std::move(d); return std::move(*this); }
    Opt&& global() && { s.global = true; return std::move(*this); }
    Opt&& repeatable() && { s.repeatable = true; return std::move(*this); }
    Opt&& required() && { s.required = true; return std::move(*this); }
    Opt&& heading(std::string h) && { s.heading = std::move(h); return std::move(*this); }
    Opt&& conflicts(std::vector<std::string> ids) && { s.conflicts = std::move(ids); return std::move(*this); }
    operator OptSpec() && { return std::move(s); }
};

Opt flag(std::string id) { return Opt(std::move(id), ValueType::Flag); }
Opt text(std::string id) { return Opt(std::move(id), ValueType::Text); }
Opt int64(std::string id) { return Opt(std::move(id), ValueType::I64); }
Opt uint64(std::string id) { return Opt(std::move(id), ValueType::U64); }

PosSpec pos(std::string id, std::string help = "", bool required = true) {
    PosSpec p;
    p.value_name = upper(id);
    p.id = std::move(id);
    p.required = required;
    p.help = std::move(help);
    return p;
}

CommandSpec cmd(std::string_view name, std::string about, std::vector<OptSpec> options = {},
                std::vector<PosSpec> positionals = {}) {
    CommandSpec c;
    c.name = std::string(name);
    c.about = std::move(about);
    c.options = std::move(options);
    c.positionals = std::move(positionals);
    return c;
}

CommandSpec group(std::string_view name, std::string about, std::vector<CommandSpec> subs, bool required = false) {
    CommandSpec c = cmd(name, std::move(about));
    c.subcommands = std::move(subs);
    c.subcommand_required = required;
    return c;
}

PosSpec name_pos(std::string help = "") { return pos("name", std::move(help)); }

// ---- auth, projects, cli ----

CommandSpec auth_group() {
    return group(cmd::Auth::kWord, "Log in/out, identity, registry wiring (login | logout | whoami | docker)",
                 {
                     cmd(auth_cmd::Login::kWord, "Log in via your identity provider (browser), through the cplane broker",
                         {
                             text("email").help("Pre-fill the sign-in form (home-realm discovery picks your IdP "
                                                "from the domain)"),
                             flag("no_browser")
                                 .help("Don't open/expect a local browser — print a URL to open on any device and "
                                       "poll for the result. Auto-enabled over SSH. Use this for remote/headless "
                                       "shells where the loopback callback can't reach your terminal"),
                         }),
                     cmd(auth_cmd::Logout::kWord, "Clear the cached login (best-effort server-side revoke)"),
                     cmd(auth_cmd::Whoami::kWord, "Show the current identity / auth mode"),
                     cmd(auth_cmd::Docker::kWord, "Wire docker up to authenticate to the registry via quarn",
                         {text("registry").def(kRegistryHost)}),
                 },
                 true);
}

CommandSpec projects_group() {
    return group(cmd::Projects::kWord, "Project context (list | use)",
                 {
                     cmd(projects_cmd::Use::kWord, "Set the default project for this machine", {}, {pos("project")}),
                     cmd(projects_cmd::List::kWord, "List your projects"),
                 });
}

CommandSpec cli_group() {
    PosSpec shell = pos("shell");
    shell.type = ValueType::Shell;
    return group(
        cmd::Meta::kWord, "This CLI itself (skill | completions | upgrade)",
        {
            cmd(meta_cmd::Skill::kWord, "Print the bundled Claude Code skill, or install it into ~/.claude/skills",
                {
                    flag("install").help("Write the skill to the Claude Code skills dir instead of printing it"),
                    text("dir").help("Target skill directory (default: ~/.claude/skills/quarn)"),
                }),
            cmd(meta_cmd::Completions::kWord,
                "Generate a shell completion script (install: redirect into your shell's completions dir, e.g. "
                "`quarn cli completions fish > ~/.config/fish/completions/quarn.fish`)",
                {}, {shell}),
            cmd(meta_cmd::Upgrade::kWord, std::string("Update this CLI to the version published on ") + kReleaseHost,
                {
                    flag("check").help("Only report whether a newer version exists; change nothing. Exit 0 either way"),
                    text("version").help("Install this exact version instead of the published one (also allows "
                                         "going back)"),
                    flag("force").help("Reinstall even when the running version already matches"),
                }),
        },
        true);
}

CommandSpec credential_helper_command() {
    CommandSpec c = cmd(cmd::CredentialHelper::kWord,
                        "The Docker/Podman credential-helper protocol (hidden; normally reached via the "
                        "`docker-credential-quarn` symlink, not invoked by name)",
                        {}, {pos("verb", "One of: get | store | erase | list")});
    c.hidden = true;
    return c;
}

// ---- app ----

std::vector<OptSpec> logs_args() {
    return {
        flag("follow").short_name('f').heading("Output").help(
            "Follow the tail for new rows (the default when no time flag is given)"),
        flag("no_follow").heading("Output").conflicts({"follow"}).help(
            "Print matching rows and exit, even without a time flag"),
        text("since").global().heading("Time").help(
            "Lower time bound: a duration (`2h`, `30m`, `7d`), an RFC-3339 instant, or `HH:MM` (today at that "
            "time). Implies --no-follow"),
        text("until").global().heading("Time").help("Upper time bound: same forms as --since. Implies --no-follow"),
        text("context").global().heading("Time").help(
            "With -q: also fetch ±this window of the same stream around each hit (`30s`)"),
        text("level").global().heading("Match").help("Exact level (`error`) or a minimum (`warn+`)"),
        text("source").global().heading("Match").help("Record origin: container | kernel | console | app"),
        text("stream").global().heading("Match").help("Container stream: stdout | stderr"),
        text("q").long_name("query").short_name('q').value_name("Q").global().heading("Match").help(
            "Server-side text match over the body AND the extracted attributes"),
        text("process").global().heading("Scope").help(
            "One process of the app (the container name: web, worker, …)"),
        text("instance").global().heading("Scope").help(
            "One instance: the replica ordinal (`2`) or a full resource id"),
        flag("all").global().heading("Scope").help(
            "Read the whole project instead of one app (every resource, one time axis)"),
        text("resource").global().heading("Scope").help(
            "Read one resource id (pod-… / ctr-…) instead of the app scope"),
        flag("platform").global().heading("Scope").conflicts({"all", "process", "instance"}).help(
            "Operator scope: the platform's OWN infra plane — reconciler narration plus the node daemons. The "
            "`journalctl`-over-SSH replacement; needs fleet-wide read"),
        text("node").global().heading("Scope").help("Operator filter: only records shipped from this node"),
        text("component").global().heading("Scope").help(
            "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)"),
        int64("limit").global().heading("Volume").def("200"),
        text("cursor").global().heading("Volume").help("Continue a truncated page (the cursor printed on stderr)"),
        flag("schema").heading("Output").help("Print the JSON-Schema of a --json row and exit"),
        flag("no_color").global().heading("Output"),
        flag("utc").global().heading("Output").help("Absolute UTC timestamps instead of HH:MM:SS"),
    };
}

CommandSpec logs_command() {
    CommandSpec logs = cmd(app_cmd::Logs::kWord,
                           "The app's logs — tail by default; a time flag switches to query mode. `--all` reads the "
                           "whole project, `--platform` the fleet's own plane",
                           logs_args());
    Opt buckets("buckets", ValueType::USize);
    logs.subcommands = {
        cmd(logs_cmd::Stats::kWord, "Histogram + facet counts for the window instead of rows",
            {std::move(buckets).def("60").help("Time buckets in the histogram")}),
        cmd(logs_cmd::Sql::kWord,
            "Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads one extracted "
            "field. Example: `quarn app logs sql \"SELECT attr(attributes,'path') route, count(*) n FROM logs "
            "GROUP BY 1\"`",
            {}, {pos("statement", "The statement. SELECT/WITH only")}),
    };
    return logs;
}

std::vector<OptSpec> init_opts() {
    return {text("name"), text("image"), int64("port"), text("kind").def("web")};
}

CommandSpec app_group() {
    std::vector<OptSpec> launch = init_opts();
    launch.push_back(flag("detach"));
    launch.push_back(text("timeout").def("5m"));

    PosSpec command = pos("command", "The command to run (after `--`)", false);
    command.repeatable = true;
    command.trailing = true;

    PosSpec pairs = pos("pairs");
    pairs.value_name = "KEY=VALUE";
    pairs.repeatable = true;

    return group(
        cmd::App::kWord,
        "The app (list | init | launch | deploy | logs | status | open | scale | sizes | run | destroy | events | "
        "doctor | validate | diff | releases | rollback | runs | secrets | domains)",
        {
            cmd(app_cmd::List::kWord, "List the apps in this project"),
            cmd(app_cmd::Init::kWord, "Write an `app.toml` in the current directory (no server effects)", init_opts()),
            cmd(app_cmd::Launch::kWord, "Sugar: `app init` + `app deploy` (the < 5-min demo)", launch),
            cmd(app_cmd::Deploy::kWord, "Deploy the app.toml spec (create-or-update), stream events → converged",
                {text("image"), flag("detach"), text("timeout").def("5m")}),
            logs_command(),
            cmd(app_cmd::Status::kWord, "Phase, version, replicas ready, URL"),
            cmd(app_cmd::Open::kWord, "Print (or open) the app's URL"),
            cmd(app_cmd::Scale::kWord, "Server-side patch of replicas / size (the imperative escape hatch)",
                {int64("replicas"), text("size")}),
            cmd(app_cmd::Sizes::kWord, "The instance-size catalog (the valid `--size` / `[scale].size` values)"),
            cmd(app_cmd::Run::kWord,
                "Run a one-off job for the app (a settled run, e.g. a migration): `quarn app run [--image REF] -- "
                "cmd`",
                {text("image")}, {command}),
            cmd(app_cmd::Destroy::kWord, "Destroy the app (level-triggered teardown)", {flag("yes")}),
            cmd(app_cmd::Events::kWord, "The reconciler timeline for the app", {flag("follow").short_name('f')}),
            cmd(app_cmd::Doctor::kWord, "Connectivity, auth, and DNS checks for the app"),
            cmd(app_cmd::Validate::kWord, "Lint app.toml (+ required fields per kind)"),
            cmd(app_cmd::Diff::kWord, "Diff app.toml against the server's desired state"),
            cmd(app_cmd::Releases::kWord, "Release history: version, image, who, when, outcome"),
            cmd(app_cmd::Rollback::kWord, "Roll back to an earlier version (new deployment from an old snapshot)", {int64("to")}),
            group(app_cmd::Runs::kWord, "One-off runs of the app (list)", {cmd(runs_cmd::List::kWord, "List the app's one-off runs (history)")}),
            group(app_cmd::Secrets::kWord, "The app's secrets (list | set | unset | import)",
                  {
                      cmd(secrets_cmd::List::kWord, "List the app's secret key names (never values)"),
                      cmd(secrets_cmd::Set::kWord, "Set one or more `KEY=VALUE` secrets (redeploys unless --stage)", {flag("stage")},
                          {pairs}),
                      cmd(secrets_cmd::Unset::kWord, "Remove a secret key (redeploys unless --stage)", {flag("stage")}, {pos("key")}),
                      cmd(secrets_cmd::Import::kWord, "Import KEY=VALUE lines from stdin (a `.env` file)", {flag("stage")}),
                  }),
            group(app_cmd::Domains::kWord, "The app's custom domains (list | add | remove | check)",
                  {
                      cmd(domains_cmd::List::kWord, ""),
                      cmd(domains_cmd::Add::kWord, "", {}, {pos("host")}),
                      cmd(domains_cmd::Remove::kWord, "", {}, {pos("host")}),
                      cmd(domains_cmd::Check::kWord, "", {}, {pos("host")}),
                  }),
        });
}

// ---- vm, db ----

CommandSpec vm_group() {
    std::vector<OptSpec> wait = {flag("detach"), text("timeout").def("5m")};
    std::vector<OptSpec> migrate = {
        text("to").required().help("The target node id"),
        text("hydration").help("Hydration on the target: `eager` (full copy before start) or `background` (the "
                               "default)"),
        flag("yes"),
    };
    return group(
        cmd::Vm::kWord, "Virtual machines (list | types | create | status | start | stop | console | archive | migrate | destroy)",
        {
            cmd(vm_cmd::List::kWord, "List the VMs in this project"),
            cmd(vm_cmd::Types::kWord, "The instance-type catalog (the valid `--type` values for `vm create`)"),
            cmd(vm_cmd::Create::kWord, "Create a VM (boot disk from --image, size from --type) and wait for it to run",
                {
                    text("type").required().heading("Machine").help(
                        "Instance type (slug or id) — the catalog: `quarn vm types`"),
                    text("image").heading("Boot").help(
                        "Boot image: a template name or id (project catalog first, then the platform catalog). "
                        "Omit (or use --volume) for a VM without a freshly-cloned boot disk"),
                    text("volume").heading("Boot").conflicts({"image", "disk", "class"}).help(
                        "Boot an existing volume (id) instead of cloning one from --image"),
                    int64("disk").heading("Boot").help(
                        "Boot disk size in GiB (default: the image's own virtual size)"),
                    text("class").heading("Boot").help(
                        "Boot disk class: `local` (co-placed RF=1, backup-protected) or `replicated` (RF=N). "
                        "Default: the platform default"),
                    text("user_data").heading("Boot").help(
                        "cloud-init user-data: a literal string, or `@path` to read a file"),
                    text("network").heading("Network").help(
                        "Network to attach (name or id; default: the project's app network)"),
                    text("security_group").value_name("SG").repeatable().heading("Network").help(
                        "Security group on the VM's vNIC (name or id; repeatable)"),
                    flag("stopped").help("Create the VM stopped (desired state Stopped; no wait)"),
                    flag("detach").help("Don't wait for the VM to run — return once created"),
                    text("timeout").def("5m").help("How long to wait for convergence (e.g. 60s, 5m)"),
                },
                {name_pos("The VM's name")}),
            cmd(vm_cmd::Status::kWord, "Phase, node, size, IPs, and a legible reason for the current state", {}, {name_pos()}),
            cmd(vm_cmd::Start::kWord, "Power on (declarative: desired state Running; waits until Running)", wait, {name_pos()}),
            cmd(vm_cmd::Stop::kWord, "Power off (desired state Stopped; waits until Stopped)", wait, {name_pos()}),
            cmd(vm_cmd::Console::kWord, "Interactive serial console (raw bytes; exit with Ctrl-])", {}, {name_pos()}),
            cmd(vm_cmd::Archive::kWord, "Archive a stopped instance: verify its restore point, then drop the local copy", {},
                {name_pos()}),
            cmd(vm_cmd::Migrate::kWord, "Move a STOPPED instance to another node (shows the transfer estimate first)", migrate,
                {name_pos()}),
            cmd(vm_cmd::Destroy::kWord, "Terminate the VM (frees vNICs/IPs and the boot volume; keeps a tombstone row)",
                {flag("yes")}, {name_pos()}),
        });
}

CommandSpec db_group() {
    CommandSpec failover =
        cmd(db_cmd::Failover::kWord, "Turn automatic failover on or off for a running database",
            {uint64("after").value_name("SECONDS").help(
                "How long the primary must be unreachable before promoting, in seconds (with `on`)")},
            {name_pos(), pos("state", "`on` or `off`")});
    failover.long_about =
        "Turn automatic failover on or off for a running database.\n\n"
        "The only ordered setting that can be changed while the database serves: it decides who promotes, not how "
        "the data is stored, so nothing has to be rebuilt for it to take effect.";
    return group(
        cmd::Db::kWord,
        "Managed databases (create | list | uri | attach | failover | destroy). `--offering` picks the engine — "
        "`postgres` by default, `valkey` for the in-memory one",
        {
            cmd(db_cmd::List::kWord, "List managed databases in this project"),
            cmd(db_cmd::Create::kWord, "Order a managed database and wire a private endpoint into your network (waits until ready)",
                {
                    text("offering").def("postgres").heading("Catalog").help(
                        "The catalog offering to order — the engine (default: postgres; `valkey` for the "
                        "in-memory one)"),
                    text("plan").def("dev").heading("Catalog").help("The plan (default: dev)"),
                    text("network").heading("Networking").help(
                        "The network to expose the endpoint in (default: the project's app network)"),
                    text("security_group").value_name("SG").repeatable().heading("Networking").help(
                        "Tenant security group gating the endpoint VIP (repeatable). Only the group's INBOUND "
                        "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering "
                        "(the DB's own provider-side groups still govern its egress + non-endpoint traffic)"),
                    text("topology").value_name("SHAPE").heading("Shape").help(
                        "How many nodes, and who decides a failover (engines that offer a choice): `single` (one "
                        "node) or `replica` (a second node you promote yourself). Fixed for the life of the "
                        "instance"),
                    text("persistence").value_name("MODE").heading("Shape").help(
                        "What survives a restart: `none` (pure cache — comes back empty), `snapshot`, `aof`, or "
                        "`aof+snapshot`. Fixed for the life of the instance"),
                    text("fsync").value_name("WHEN").heading("Shape").help(
                        "How often the append-only log is flushed: `everysec` (default), `always`, or `no`"),
                    flag("auto_failover").heading("Failover").help(
                        "Let the platform promote the replica by itself when the primary stops answering "
                        "(`--topology replica` only). The unreplicated tail is discarded without being asked. "
                        "Unlike the flags above this one can be changed later: `quarn db failover <name>`"),
                    uint64("failover_after").value_name("SECONDS").heading("Failover").help(
                        "How long the primary must be unreachable before an automatic failover promotes, in "
                        "seconds (default 20; 0 = as soon as the replica confirms it)"),
                    flag("detach").help("Don't wait for Ready — return once the order is placed"),
                },
                {name_pos("The database name (a DNS label)")}),
            cmd(db_cmd::Uri::kWord, "Show a database's connection URI (reveals the credential secret)", {}, {name_pos()}),
            cmd(db_cmd::Attach::kWord,
                "Print the credential secret name + key to reference from an app (`DATABASE_URL` via secretKeyRef)",
                {}, {name_pos()}),
            failover,
            cmd(db_cmd::Destroy::kWord, "Delete a managed database (drops the endpoint + credential secret)", {flag("yes")},
                {name_pos()}),
        });
}

}  // namespace

args::CommandSpec augment_cli_args(args::CommandSpec root) {
    root.version = kVersion;
    root.about = "The quarn CLI — deploy apps and operate the fleet";
    root.subcommand_required = true;
    root.options = {
        flag("json").global().help(
            "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code"),
        text("api").global().help("Override the API base (else $QUARN_API, else the compiled default)"),
        text("project").global().help("Override the project (else app.toml's `project`, else the saved context)"),
        text("app").short_name('a').global().help("Override the app name (else app.toml's `app`)"),
    };
    root.subcommands = {auth_group(), projects_group(), app_group(), db_group(),
                        vm_group(),   cli_group(),      credential_helper_command()};
    return root;
}

args::CommandSpec build_command_tree() {
    args::CommandSpec root;
    root.name = "quarn";
    return augment_cli_args(std::move(root));
}

}  // namespace quarn
