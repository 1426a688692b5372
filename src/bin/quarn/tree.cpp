// The command table: every command type's row, with its options and positionals bound to
// the type's fields (args/bind.hpp says how), and the conversion of a parse result into `Cli`.
#include "tree.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "args/bind.hpp"

namespace quarn {
namespace {

using args::bind::cmd;
using args::bind::convert;
using args::bind::Opt;
using args::bind::opt;
using args::bind::pos;
using args::bind::Pos;
using args::bind::Row;
using args::bind::row;

// A positional called "name" bound to T::name, used by each vm and db verb below that acts on one
// instance; its help is empty unless one is passed.
template <class T>
Pos<T> name_pos(std::string_view help = {}) { return pos<&T::name>("name", help); }

// ---- auth, projects, cli ----

Row<cmd::Auth> auth_group() {
    using namespace auth_cmd;
    // Of the four verbs, logout and whoami take no options; docker's --registry has kRegistryHost
    // as its default.
    return cmd<cmd::Auth>(
        "Log in/out, identity, registry wiring (login | logout | whoami | docker)",
        cmd<Login>("Log in via your identity provider (browser), through the cplane broker",
                   opt<&Login::email>("email").help("Pre-fill the sign-in form (home-realm discovery picks your IdP "
                                                    "from the domain)"),
                   opt<&Login::no_browser>("no_browser")
                       .help("Don't open/expect a local browser — print a URL to open on any device and "
                             "poll for the result. Auto-enabled over SSH. Use this for remote/headless "
                             "shells where the loopback callback can't reach your terminal")),
        cmd<Logout>("Clear the cached login (best-effort server-side revoke)"),
        cmd<Whoami>("Show the current identity / auth mode"),
        cmd<Docker>("Wire docker up to authenticate to the registry via quarn",
                    opt<&Docker::registry>("registry").def(kRegistryHost)));
}

// use takes the project as its one positional. The handler in projects.cpp runs list when no verb
// is given.
Row<cmd::Projects> projects_group() {
    using namespace projects_cmd;
    return cmd<cmd::Projects>("Project context (list | use)",
                              cmd<Use>("Set the default project for this machine", pos<&Use::project>("project")),
                              cmd<List>("List your projects"));
}

// "Update this CLI to the version published on <host>", as constant text.
constexpr std::string_view kUpgradeLead = "Update this CLI to the version published on ";
// Joins the lead and kReleaseHost at compile time into an array of exactly their combined length,
// with no terminating NUL. It must therefore be viewed through data() and size(), as cmd<Upgrade>
// does. Being a constant with static storage, the view handed to the command tree never dangles.
constexpr auto kUpgradeAbout = [] {
    constexpr std::string_view host = kReleaseHost;
    std::array<char, kUpgradeLead.size() + host.size()> text{};
    std::ranges::copy(kUpgradeLead, text.begin());
    std::ranges::copy(host, text.begin() + kUpgradeLead.size());
    return text;
}();

// Covers skill, completions and upgrade. completions takes the shell as a positional marked
// .shell(), and upgrade's --check, --version and --force declare no conflicts with each other.
Row<cmd::CliGroup> cli_group() {
    using namespace cli_cmd;
    return cmd<cmd::CliGroup>(
        "This CLI itself (skill | completions | upgrade)",
        cmd<Skill>("Print the bundled Claude Code skill, or install it into ~/.claude/skills",
                   opt<&Skill::install>("install").help(
                       "Write the skill to the Claude Code skills dir instead of printing it"),
                   opt<&Skill::dir>("dir").help("Target skill directory (default: ~/.claude/skills/quarn)")),
        cmd<Completions>("Generate a shell completion script (install: redirect into your shell's completions dir, "
                         "e.g. `quarn cli completions fish > ~/.config/fish/completions/quarn.fish`)",
                         pos<&Completions::shell>("shell").shell()),
        cmd<Upgrade>(std::string_view(kUpgradeAbout.data(), kUpgradeAbout.size()),
                     opt<&Upgrade::check>("check").help(
                         "Only report whether a newer version exists; change nothing. Exit 0 either way"),
                     opt<&Upgrade::version>("version").help("Install this exact version instead of the published "
                                                            "one (also allows going back)"),
                     opt<&Upgrade::force>("force").help("Reinstall even when the running version already matches")));
}

// Still a command of the root, but marked .hidden(); its single positional carries the protocol
// verb named in its help.
Row<cmd::CredentialHelper> credential_helper_command() {
    return cmd<cmd::CredentialHelper>("The Docker/Podman credential-helper protocol (hidden; normally reached via "
                                      "the `docker-credential-quarn` symlink, not invoked by name)",
                                      pos<&cmd::CredentialHelper::verb>("verb", "One of: get | store | erase | list"))
        .hidden();
}

// ---- app ----

template <auto Field>
auto logs_opt(std::string id) {
    // Binds the option to Field inside Logs::args rather than to Logs itself, so every logs flag
    // lands in the one LogsArgs value.
    return opt<&app_cmd::Logs::args, Field>(std::move(id));
}

std::vector<Opt<app_cmd::Logs>> logs_args() {
    using A = LogsArgs;
    std::vector<Opt<app_cmd::Logs>> v;
    // 21 is the number of options pushed below. A new option should raise it to keep the reserve
    // exact, though a wrong count only costs an extra allocation.
    v.reserve(21);
    // follow has -f as its short form. no_follow declares a conflict with follow, so the two can't
    // be given together.
    v.push_back(logs_opt<&A::follow>("follow").short_name('f').heading("Output").help(
        "Follow the tail for new rows (the default when no time flag is given)"));
    v.push_back(logs_opt<&A::no_follow>("no_follow").heading("Output").conflicts({"follow"}).help(
        "Print matching rows and exit, even without a time flag"));
    // From here on every option except schema is marked global; follow and no_follow above are
    // not.
    v.push_back(logs_opt<&A::since>("since").global().heading("Time").help(
        "Lower time bound: a duration (`2h`, `30m`, `7d`), an RFC-3339 instant, or `HH:MM` (today at that "
        "time). Implies --no-follow"));
    v.push_back(logs_opt<&A::until>("until").global().heading("Time").help(
        "Upper time bound: same forms as --since. Implies --no-follow"));
    v.push_back(logs_opt<&A::context>("context").global().heading("Time").help(
        "With -q: also fetch ±this window of the same stream around each hit (`30s`)"));
    v.push_back(logs_opt<&A::level>("level").global().heading("Match").help(
        "Exact level (`error`) or a minimum (`warn+`)"));
    v.push_back(logs_opt<&A::source>("source").global().heading("Match").help(
        "Record origin: container | kernel | console | app"));
    v.push_back(logs_opt<&A::stream>("stream").global().heading("Match").help("Container stream: stdout | stderr"));
    // The field and id are q, but the long flag is --query, with -q as its short form and Q as the
    // value's placeholder; --context's help refers to it as -q.
    v.push_back(logs_opt<&A::q>("q").long_name("query").short_name('q').value_name("Q").global().heading("Match").help(
        "Server-side text match over the body AND the extracted attributes"));
    v.push_back(logs_opt<&A::process>("process").global().heading("Scope").help(
        "One process of the app (the container name: web, worker, …)"));
    v.push_back(logs_opt<&A::instance>("instance").global().heading("Scope").help(
        "One instance: the replica ordinal (`2`) or a full resource id"));
    v.push_back(logs_opt<&A::all>("all").global().heading("Scope").help(
        "Read the whole project instead of one app (every resource, one time axis)"));
    v.push_back(logs_opt<&A::resource>("resource").global().heading("Scope").help(
        "Read one resource id (pod-… / ctr-…) instead of the app scope"));
    // --platform conflicts with --all, --process and --instance. --node and --component are
    // described as operator filters but declare no conflict or dependency of their own.
    v.push_back(logs_opt<&A::platform>("platform").global().heading("Scope").conflicts({"all", "process", "instance"}).help(
        "Operator scope: the platform's OWN infra plane — reconciler narration plus the node daemons. The "
        "`journalctl`-over-SSH replacement; needs fleet-wide read"));
    v.push_back(logs_opt<&A::node>("node").global().heading("Scope").help(
        "Operator filter: only records shipped from this node"));
    v.push_back(logs_opt<&A::component>("component").global().heading("Scope").help(
        "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)"));
    // Defaults are given as text here and throughout the table ("200", "60", "5m"). limit and
    // no_color are the two logs options without help text.
    v.push_back(logs_opt<&A::limit>("limit").global().heading("Volume").def("200"));
    v.push_back(logs_opt<&A::cursor>("cursor").global().heading("Volume").help(
        "Continue a truncated page (the cursor printed on stderr)"));
    v.push_back(logs_opt<&A::schema>("schema").heading("Output").help("Print the JSON-Schema of a --json row and exit"));
    v.push_back(logs_opt<&A::no_color>("no_color").global().heading("Output"));
    v.push_back(logs_opt<&A::utc>("utc").global().heading("Output").help("Absolute UTC timestamps instead of HH:MM:SS"));
    return v;
}

// Bare logs takes the option list above; stats and sql are subcommands beneath it. stats has a
// --buckets default of "60", and sql takes the statement as its positional.
Row<app_cmd::Logs> logs_command() {
    using namespace logs_cmd;
    return cmd<app_cmd::Logs>(
        "The app's logs — tail by default; a time flag switches to query mode. `--all` reads the whole project, "
        "`--platform` the fleet's own plane",
        logs_args(),
        cmd<Stats>("Histogram + facet counts for the window instead of rows",
                   opt<&Stats::buckets>("buckets").def("60").help("Time buckets in the histogram")),
        cmd<Sql>("Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads one extracted "
                 "field. Example: `quarn app logs sql \"SELECT attr(attributes,'path') route, count(*) n FROM logs "
                 "GROUP BY 1\"`",
                 pos<&Sql::statement>("statement", "The statement. SELECT/WITH only")));
}

// The options app init and app launch share.
template <class T>
std::vector<Opt<T>> init_opts() {
    // Builds the same four options for init and launch, each bound to that type's own fields, so
    // both types need name, image, port and kind; --kind defaults to "web".
    std::vector<Opt<T>> v;
    v.push_back(opt<&T::name>("name"));
    v.push_back(opt<&T::image>("image"));
    v.push_back(opt<&T::port>("port"));
    v.push_back(opt<&T::kind>("kind").def("web"));
    return v;
}

// set, unset and import each take --stage. set's pairs positional shows KEY=VALUE as its
// placeholder, and import has no positional, since its help gives stdin as its input.
Row<app_cmd::Secrets> secrets_group() {
    using namespace secrets_cmd;
    return cmd<app_cmd::Secrets>(
        "The app's secrets (list | set | unset | import)",
        cmd<List>("List the app's secret key names (never values)"),
        cmd<Set>("Set one or more `KEY=VALUE` secrets (redeploys unless --stage)", opt<&Set::stage>("stage"),
                 pos<&Set::pairs>("pairs").value_name("KEY=VALUE")),
        cmd<Unset>("Remove a secret key (redeploys unless --stage)", opt<&Unset::stage>("stage"),
                   pos<&Unset::key>("key")),
        cmd<Import>("Import KEY=VALUE lines from stdin (a `.env` file)", opt<&Import::stage>("stage")));
}

// The four domain verbs pass an empty description; add, remove and check each take the host as
// their positional.
Row<app_cmd::Domains> domains_group() {
    using namespace domains_cmd;
    return cmd<app_cmd::Domains>("The app's custom domains (list | add | remove | check)", cmd<List>(""),
                                 cmd<Add>("", pos<&Add::host>("host")), cmd<Remove>("", pos<&Remove::host>("host")),
                                 cmd<Check>("", pos<&Check::host>("host")));
}

Row<cmd::App> app_group() {
    using namespace app_cmd;
    // launch starts from init's options and adds --detach and --timeout, with the same "5m"
    // default that deploy uses.
    std::vector<Opt<Launch>> launch = init_opts<Launch>();
    launch.push_back(opt<&Launch::detach>("detach"));
    launch.push_back(opt<&Launch::timeout>("timeout").def("5m"));
    // run's command positional is optional and trailing, for the text after `--`. runs is a group
    // whose only verb is list.
    return cmd<cmd::App>(
        "The app (list | init | launch | deploy | logs | status | open | scale | sizes | run | destroy | events | "
        "doctor | validate | diff | releases | rollback | runs | secrets | domains)",
        cmd<List>("List the apps in this project"),
        cmd<Init>("Write an `app.toml` in the current directory (no server effects)", init_opts<Init>()),
        cmd<Launch>("Sugar: `app init` + `app deploy` (the < 5-min demo)", std::move(launch)),
        cmd<Deploy>("Deploy the app.toml spec (create-or-update), stream events → converged",
                    opt<&Deploy::image>("image"), opt<&Deploy::detach>("detach"),
                    opt<&Deploy::timeout>("timeout").def("5m")),
        logs_command(),
        cmd<Status>("Phase, version, replicas ready, URL"),
        cmd<Open>("Print (or open) the app's URL"),
        cmd<Scale>("Server-side patch of replicas / size (the imperative escape hatch)",
                   opt<&Scale::replicas>("replicas"), opt<&Scale::size>("size")),
        cmd<Sizes>("The instance-size catalog (the valid `--size` / `[scale].size` values)"),
        cmd<Run>("Run a one-off job for the app (a settled run, e.g. a migration): `quarn app run [--image REF] -- "
                 "cmd`",
                 opt<&Run::image>("image"),
                 pos<&Run::command>("command", "The command to run (after `--`)").optional().trailing()),
        cmd<Destroy>("Destroy the app (level-triggered teardown)", opt<&Destroy::yes>("yes")),
        cmd<Events>("The reconciler timeline for the app", opt<&Events::follow>("follow").short_name('f')),
        cmd<Doctor>("Connectivity, auth, and DNS checks for the app"),
        cmd<Validate>("Lint app.toml (+ required fields per kind)"),
        cmd<Diff>("Diff app.toml against the server's desired state"),
        cmd<Releases>("Release history: version, image, who, when, outcome"),
        cmd<Rollback>("Roll back to an earlier version (new deployment from an old snapshot)",
                      opt<&Rollback::to>("to")),
        cmd<Runs>("One-off runs of the app (list)", cmd<runs_cmd::List>("List the app's one-off runs (history)")),
        secrets_group(),
        domains_group());
}

// ---- vm, db ----

// The options of the VM verbs that wait for a state.
template <class T>
std::vector<Opt<T>> wait_opts() {
    // --detach and a "5m" --timeout, shared by start and stop; create builds its own pair with
    // help text instead.
    std::vector<Opt<T>> v;
    v.push_back(opt<&T::detach>("detach"));
    v.push_back(opt<&T::timeout>("timeout").def("5m"));
    return v;
}

Row<cmd::Vm> vm_group() {
    using namespace vm_cmd;
    std::vector<Opt<Create>> create;
    // Eleven create options are pushed below; keep the reserve in step when adding one.
    create.reserve(11);
    // --type is the only create option marked required.
    create.push_back(opt<&Create::type>("type").required().heading("Machine").help(
        "Instance type (slug or id) — the catalog: `quarn vm types`"));
    create.push_back(opt<&Create::image>("image").heading("Boot").help(
        "Boot image: a template name or id (project catalog first, then the platform catalog). "
        "Omit (or use --volume) for a VM without a freshly-cloned boot disk"));
    // --volume boots an existing volume, so it conflicts with --image, --disk and --class, whose
    // help texts all describe the cloned boot disk.
    create.push_back(opt<&Create::volume>("volume").heading("Boot").conflicts({"image", "disk", "class"}).help(
        "Boot an existing volume (id) instead of cloning one from --image"));
    create.push_back(opt<&Create::disk>("disk").heading("Boot").help(
        "Boot disk size in GiB (default: the image's own virtual size)"));
    create.push_back(opt<&Create::class_>("class").heading("Boot").help(
        "Boot disk class: `local` (co-placed RF=1, backup-protected) or `replicated` (RF=N). "
        "Default: the platform default"));
    create.push_back(opt<&Create::user_data>("user_data").heading("Boot").help(
        "cloud-init user-data: a literal string, or `@path` to read a file or pipe (`@/dev/stdin`)"));
    create.push_back(opt<&Create::network>("network").heading("Network").help(
        "Network to attach (name or id; default: the project's app network)"));
    // The value placeholder is SG, and the help calls the option repeatable.
    create.push_back(opt<&Create::security_group>("security_group").value_name("SG").heading("Network").help(
        "Security group on the VM's vNIC (name or id; repeatable)"));
    create.push_back(opt<&Create::stopped>("stopped").help("Create the VM stopped (desired state Stopped; no wait)"));
    create.push_back(opt<&Create::detach>("detach").help("Don't wait for the VM to run — return once created"));
    create.push_back(opt<&Create::timeout>("timeout").def("5m").help(
        "How long to wait for convergence (e.g. 60s, 5m)"));
    // Verbs that act on one VM end with name_pos, while list and types take no name. migrate
    // requires --to and offers --yes, as destroy does.
    return cmd<cmd::Vm>(
        "Virtual machines (list | types | create | status | start | stop | console | archive | migrate | destroy)",
        cmd<List>("List the VMs in this project"),
        cmd<Types>("The instance-type catalog (the valid `--type` values for `vm create`)"),
        cmd<Create>("Create a VM (boot disk from --image, size from --type) and wait for it to run", std::move(create),
                    name_pos<Create>("The VM's name")),
        cmd<Status>("Phase, node, size, IPs, and a legible reason for the current state", name_pos<Status>()),
        cmd<Start>("Power on (declarative: desired state Running; waits until Running)", wait_opts<Start>(),
                   name_pos<Start>()),
        cmd<Stop>("Power off (desired state Stopped; waits until Stopped)", wait_opts<Stop>(), name_pos<Stop>()),
        cmd<Console>("Interactive serial console (raw bytes; exit with Ctrl-])", name_pos<Console>()),
        cmd<Archive>("Archive a stopped instance: verify its restore point, then drop the local copy",
                     name_pos<Archive>()),
        cmd<Migrate>("Move a STOPPED instance to another node (shows the transfer estimate first)",
                     opt<&Migrate::to>("to").required().help("The target node id"),
                     opt<&Migrate::hydration>("hydration").help(
                         "Hydration on the target: `eager` (full copy before start) or `background` (the default)"),
                     opt<&Migrate::yes>("yes"), name_pos<Migrate>()),
        cmd<Destroy>("Terminate the VM (frees vNICs/IPs and the boot volume; keeps a tombstone row)",
                     opt<&Destroy::yes>("yes"), name_pos<Destroy>()));
}

Row<cmd::Db> db_group() {
    using namespace db_cmd;
    std::vector<Opt<Create>> create;
    // Ten create options are pushed below; keep the reserve in step.
    create.reserve(10);
    // --offering defaults to "postgres" and --plan to "dev", given as text like every default
    // here.
    create.push_back(opt<&Create::offering>("offering").def("postgres").heading("Catalog").help(
        "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)"));
    create.push_back(opt<&Create::plan>("plan").def("dev").heading("Catalog").help("The plan (default: dev)"));
    create.push_back(opt<&Create::network>("network").heading("Networking").help(
        "The network to expose the endpoint in (default: the project's app network)"));
    create.push_back(opt<&Create::security_group>("security_group").value_name("SG").heading("Networking").help(
        "Tenant security group gating the endpoint VIP (repeatable). Only the group's INBOUND "
        "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering "
        "(the DB's own provider-side groups still govern its egress + non-endpoint traffic)"));
    // topology, persistence and fsync have no default in this table and show SHAPE, MODE and WHEN
    // as placeholders. Their help calls topology and persistence fixed for the life of the
    // instance.
    create.push_back(opt<&Create::topology>("topology").value_name("SHAPE").heading("Shape").help(
        "How many nodes, and who decides a failover (engines that offer a choice): `single` (one "
        "node) or `replica` (a second node you promote yourself). Fixed for the life of the instance"));
    create.push_back(opt<&Create::persistence>("persistence").value_name("MODE").heading("Shape").help(
        "What survives a restart: `none` (pure cache — comes back empty), `snapshot`, `aof`, or "
        "`aof+snapshot`. Fixed for the life of the instance"));
    create.push_back(opt<&Create::fsync>("fsync").value_name("WHEN").heading("Shape").help(
        "How often the append-only log is flushed: `everysec` (default), `always`, or `no`"));
    // auto_failover and failover_after are the create-time form of the setting the failover verb
    // below changes later, with --after as failover_after's counterpart.
    create.push_back(opt<&Create::auto_failover>("auto_failover").heading("Failover").help(
        "Let the platform promote the replica by itself when the primary stops answering "
        "(`--topology replica` only). The unreplicated tail is discarded without being asked. "
        "Unlike the flags above this one can be changed later: `quarn db failover <name>`"));
    create.push_back(opt<&Create::failover_after>("failover_after").value_name("SECONDS").heading("Failover").help(
        "How long the primary must be unreachable before an automatic failover promotes, in "
        "seconds (default 20; 0 = as soon as the replica confirms it)"));
    create.push_back(opt<&Create::detach>("detach").help("Don't wait for Ready — return once the order is placed"));
    // failover lists the name positional before the state, and the state's help names its two
    // values. Its --after help ties the option to `on`.
    return cmd<cmd::Db>(
        "Managed databases (create | list | uri | attach | failover | destroy). `--offering` picks the engine — "
        "`postgres` by default, `valkey` for the in-memory one",
        cmd<List>("List managed databases in this project"),
        cmd<Create>("Order a managed database and wire a private endpoint into your network (waits until ready)",
                    std::move(create), name_pos<Create>("The database name (a DNS label)")),
        cmd<Uri>("Show a database's connection URI (reveals the credential secret)", name_pos<Uri>()),
        cmd<Attach>("Print the credential secret name + key to reference from an app (`DATABASE_URL` via "
                    "secretKeyRef)",
                    name_pos<Attach>()),
        cmd<Failover>("Turn automatic failover on or off for a running database",
                      opt<&Failover::after>("after").value_name("SECONDS").help(
                          "How long the primary must be unreachable before promoting, in seconds (with `on`)"),
                      name_pos<Failover>(), pos<&Failover::state>("state", "`on` or `off`"))
            .long_about("Turn automatic failover on or off for a running database.\n\n"
                        "The only ordered setting that can be changed while the database serves: it decides who "
                        "promotes, not how the data is stored, so nothing has to be rebuilt for it to take effect."),
        cmd<Destroy>("Delete a managed database (drops the endpoint + credential secret)", opt<&Destroy::yes>("yes"),
                     name_pos<Destroy>()));
}

}  // namespace

// Builds a fresh tree on each call from the group builders above.
args::CommandSpec build_command_tree() {
    // The root carries four global options, with -a as --app's short form, followed by the groups
    // in the order listed.
    Row<Cli> root = row<Cli>(
        "quarn", "The quarn CLI — deploy apps and operate the fleet",
        opt<&Cli::json>("json").global().help(
            "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code"),
        opt<&Cli::api>("api").global().help("Override the API base (else $QUARN_API, else the compiled default)"),
        opt<&Cli::project>("project").global().help(
            "Override the project (else app.toml's `project`, else the saved context)"),
        opt<&Cli::app>("app").short_name('a').global().help("Override the app name (else app.toml's `app`)"),
        auth_group(), projects_group(), app_group(), db_group(), vm_group(), cli_group(), credential_helper_command());
    // The version is set on the root before the finished spec is moved out.
    root.s.version = kVersion;
    return std::move(root.s);
}

// A failure to turn the matches into Cli comes back as the error text.
std::expected<Cli, std::string> cli_from_matches(args::Matches& m) { return convert<Cli>(m); }

// Visits the active group, starts from its type's kWord, and lets append_words_below add the words
// of the verbs chosen beneath it.
std::string command_name(const Commands& c) {
    return std::visit(
        [](const auto& g) {
            // remove_cvref_t strips the const and the reference from the visited type so that its
            // static kWord can be named.
            std::string name(std::remove_cvref_t<decltype(g)>::kWord);
            args::bind::append_words_below(g, name);
            return name;
        },
        c);
}

}  // namespace quarn
