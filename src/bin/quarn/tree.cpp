// The command table. A row is declared for a command type (`cmd<app_cmd::Deploy>`) and
// names each option and positional together with its field (`opt<&app_cmd::Deploy::image>`),
// so the row's words, value types and fields come from one declaration: a field of another
// type does not compile, a field's type gives its value type, and the rows below a group
// must be its variant's alternatives in order. Converting a parse result walks the matched
// rows and lets each binding store its value; a matched word selects the alternative whose
// kWord it is.
#include "tree.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn {
namespace {

using args::CommandSpec;
using args::Matches;
using args::OptSpec;
using args::PosSpec;
using args::ValueType;
using Err = std::unexpected<std::string>;

// ---- fields ----

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using owner = C;
};

// A field reached from its command type through one member pointer or more (the logs options
// live in the `args` of app_cmd::Logs).
template <auto... Path>
struct PathOf;
template <auto First, auto... Rest>
struct PathOf<First, Rest...> {
    using owner = typename MemberOf<decltype(First)>::owner;
};
template <auto... Path>
using OwnerOf = typename PathOf<Path...>::owner;
template <auto... Path>
using FieldOf = std::remove_cvref_t<decltype((std::declval<OwnerOf<Path...>&>().* ... .*Path))>;

template <class F>
constexpr bool kBindable = false;
template <> constexpr bool kBindable<bool> = true;
template <> constexpr bool kBindable<OptText> = true;
template <> constexpr bool kBindable<std::string> = true;
template <> constexpr bool kBindable<std::vector<std::string>> = true;
template <> constexpr bool kBindable<std::int64_t> = true;
template <> constexpr bool kBindable<std::optional<std::int64_t>> = true;
template <> constexpr bool kBindable<std::size_t> = true;
template <> constexpr bool kBindable<std::optional<std::uint64_t>> = true;

// The value type a field holds: text unless the field is a flag or a number.
template <class F>
constexpr ValueType value_type_of() {
    static_assert(kBindable<F>, "a field of this type cannot hold an option's value");
    if constexpr (std::is_same_v<F, bool>) return ValueType::Flag;
    else if constexpr (std::is_same_v<F, std::int64_t> || std::is_same_v<F, std::optional<std::int64_t>>)
        return ValueType::I64;
    else if constexpr (std::is_same_v<F, std::size_t>) return ValueType::USize;
    else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) return ValueType::U64;
    else return ValueType::Text;
}

void read_into(bool& f, Matches& m, std::string_view id) { f = m.flag(id); }
void read_into(OptText& f, Matches& m, std::string_view id) { f = m.text(id); }
// Only for a required value or one with a default, which the parse always supplies.
void read_into(std::string& f, Matches& m, std::string_view id) { f = m.required(id); }
void read_into(std::vector<std::string>& f, Matches& m, std::string_view id) { f = m.all(id); }
void read_into(std::optional<std::int64_t>& f, Matches& m, std::string_view id) { f = m.i64(id); }
void read_into(std::int64_t& f, Matches& m, std::string_view id) {
    if (auto v = m.i64(id)) f = *v;
}
void read_into(std::optional<std::uint64_t>& f, Matches& m, std::string_view id) { f = m.u64(id); }
// The parse checked the value against the machine's word size.
void read_into(std::size_t& f, Matches& m, std::string_view id) {
    if (auto v = m.u64(id)) f = static_cast<std::size_t>(*v);
}

template <auto... Path>
void bind_field(void* target, Matches& m, std::string_view id) {
    read_into((*static_cast<OwnerOf<Path...>*>(target).* ... .*Path), m, id);
}

// The address that stands for a command type in its row.
template <class T>
constexpr char kTypeTag = 0;

// ---- verbs ----

template <class T>
struct Tag {
    using type = T;
};

template <class C>
struct VariantOf {
    using type = void;
    static constexpr bool optional = false;
};
template <class... Ts>
struct VariantOf<std::variant<Ts...>> {
    using type = std::variant<Ts...>;
    static constexpr bool optional = false;
};
template <class... Ts>
struct VariantOf<std::optional<std::variant<Ts...>>> {
    using type = std::variant<Ts...>;
    static constexpr bool optional = true;
};

// The verbs of a command: the variant its `command` holds (a group), else none.
template <class T>
struct VerbsOf {
    using type = void;
    static constexpr bool optional = false;
};
template <class T>
    requires requires { &T::command; }
struct VerbsOf<T> : VariantOf<std::remove_cvref_t<decltype(T::command)>> {};

template <class V>
struct Alternatives {
    using type = std::tuple<>;
};
template <class... Ts>
struct Alternatives<std::variant<Ts...>> {
    using type = std::tuple<Ts...>;
};

template <class V>
constexpr bool words_unique() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view words[] = {std::variant_alternative_t<I, V>::kWord...};
        for (std::size_t i = 0; i < sizeof...(I); ++i)
            for (std::size_t j = i + 1; j < sizeof...(I); ++j)
                if (words[i] == words[j]) return false;
        return true;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// The word of the verb a group without one stands for, or empty.
template <class V>
constexpr std::string_view list_word() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view word;
        ((std::variant_alternative_t<I, V>::kWord == "list" ? (void)(word = "list") : void()), ...);
        return word;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// ---- rows ----

std::string upper(std::string_view id) {
    std::string s(id);
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// One option of a command of type T: the long name and value name follow from the id.
template <class T>
struct Opt {
    OptSpec s;
    Opt(std::string id, ValueType type, bool repeatable, args::Bind bind) {
        s.long_name = id;
        for (auto& c : s.long_name)
            if (c == '_') c = '-';
        if (type != ValueType::Flag) s.value_name = upper(id);
        s.id = std::move(id);
        s.type = type;
        s.repeatable = repeatable;
        s.bind = bind;
    }
    Opt&& help(std::string_view h) && { s.help = h; return std::move(*this); }
    Opt&& short_name(char c) && { s.short_name = c; return std::move(*this); }
    Opt&& long_name(std::string n) && { s.long_name = std::move(n); return std::move(*this); }
    Opt&& value_name(std::string v) && { s.value_name = std::move(v); return std::move(*this); }
    Opt&& def(std::string d) && { s.has_default = true; s.default_value = std::move(d); return std::move(*this); }
    Opt&& global() && { s.global = true; return std::move(*this); }
    Opt&& required() && { s.required = true; return std::move(*this); }
    Opt&& heading(std::string_view h) && { s.heading = h; return std::move(*this); }
    Opt&& conflicts(std::vector<std::string> ids) && { s.conflicts = std::move(ids); return std::move(*this); }
};

// One positional of a command of type T; required unless said otherwise.
template <class T>
struct Pos {
    PosSpec s;
    Pos&& help(std::string_view h) && { s.help = h; return std::move(*this); }
    Pos&& value_name(std::string v) && { s.value_name = std::move(v); return std::move(*this); }
    Pos&& optional() && { s.required = false; return std::move(*this); }
    Pos&& trailing() && { s.trailing = true; return std::move(*this); }
    Pos&& shell() && { s.type = ValueType::Shell; return std::move(*this); }
};

template <auto... Path>
Opt<OwnerOf<Path...>> opt(std::string id) {
    using F = FieldOf<Path...>;
    return Opt<OwnerOf<Path...>>(std::move(id), value_type_of<F>(), std::is_same_v<F, std::vector<std::string>>,
                                 &bind_field<Path...>);
}

template <auto... Path>
Pos<OwnerOf<Path...>> pos(std::string id, std::string_view help = {}) {
    using F = FieldOf<Path...>;
    Pos<OwnerOf<Path...>> p;
    p.s.value_name = upper(id);
    p.s.id = std::move(id);
    p.s.type = value_type_of<F>();
    p.s.required = true;
    p.s.repeatable = std::is_same_v<F, std::vector<std::string>>;
    p.s.help = help;
    p.s.bind = &bind_field<Path...>;
    return p;
}

// The row of a command of type T.
template <class T>
struct Row {
    CommandSpec s;
    Row&& hidden() && { s.hidden = true; return std::move(*this); }
    Row&& long_about(std::string_view text) && { s.long_about = text; return std::move(*this); }
};

template <class T>
void add(CommandSpec& c, Opt<T>&& o) { c.options.push_back(std::move(o.s)); }
template <class T>
void add(CommandSpec& c, std::vector<Opt<T>>&& opts) {
    for (auto& o : opts) c.options.push_back(std::move(o.s));
}
template <class T>
void add(CommandSpec& c, Pos<T>&& p) { c.positionals.push_back(std::move(p.s)); }
template <class T, class S>
void add(CommandSpec& c, Row<S>&& r) { c.subcommands.push_back(std::move(r.s)); }

// How many options, positionals and rows a part adds, to size the row once.
struct Counts {
    std::size_t options = 0, positionals = 0, subcommands = 0;
};
template <class S>
Counts count(const Row<S>&) { return {0, 0, 1}; }
template <class T>
Counts count(const Opt<T>&) { return {1, 0, 0}; }
template <class T>
Counts count(const std::vector<Opt<T>>& v) { return {v.size(), 0, 0}; }
template <class T>
Counts count(const Pos<T>&) { return {0, 1, 0}; }

template <class P>
struct RowTypes {
    using type = std::tuple<>;
};
template <class S>
struct RowTypes<Row<S>> {
    using type = std::tuple<S>;
};

template <class T, class... Parts>
Row<T> row(std::string_view name, std::string_view about, Parts&&... parts) {
    static_assert(std::is_same_v<decltype(std::tuple_cat(std::declval<typename RowTypes<std::remove_cvref_t<Parts>>::type>()...)),
                                 typename Alternatives<typename VerbsOf<T>::type>::type>,
                  "the rows below a command are its verbs, in the order of their variant");
    Row<T> r;
    r.s.name = std::string(name);
    r.s.about = about;
    r.s.bound_type = &kTypeTag<T>;
    r.s.subcommand_required = !std::is_void_v<typename VerbsOf<T>::type> && !VerbsOf<T>::optional;
    Counts n;
    for (const Counts& c : {Counts{}, count(parts)...}) {
        n.options += c.options;
        n.positionals += c.positionals;
        n.subcommands += c.subcommands;
    }
    r.s.options.reserve(n.options);
    r.s.positionals.reserve(n.positionals);
    r.s.subcommands.reserve(n.subcommands);
    (add<T>(r.s, std::forward<Parts>(parts)), ...);
    return r;
}

// The row of T from its parts: options (one or a list), positionals and the rows of its verbs,
// each kind in the order help shows it.
template <class T, class... Parts>
Row<T> cmd(std::string_view about, Parts&&... parts) {
    return row<T>(T::kWord, about, std::forward<Parts>(parts)...);
}

template <class T>
Pos<T> name_pos(std::string_view help = {}) { return pos<&T::name>("name", help); }

// ---- auth, projects, cli ----

Row<cmd::Auth> auth_group() {
    using namespace auth_cmd;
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

Row<cmd::Projects> projects_group() {
    using namespace projects_cmd;
    return cmd<cmd::Projects>("Project context (list | use)",
                              cmd<Use>("Set the default project for this machine", pos<&Use::project>("project")),
                              cmd<List>("List your projects"));
}

// "Update this CLI to the version published on <host>", as constant text.
constexpr std::string_view kUpgradeLead = "Update this CLI to the version published on ";
constexpr auto kUpgradeAbout = [] {
    constexpr std::string_view host = kReleaseHost;
    std::array<char, kUpgradeLead.size() + host.size()> text{};
    std::ranges::copy(kUpgradeLead, text.begin());
    std::ranges::copy(host, text.begin() + kUpgradeLead.size());
    return text;
}();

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

Row<cmd::CredentialHelper> credential_helper_command() {
    return cmd<cmd::CredentialHelper>("The Docker/Podman credential-helper protocol (hidden; normally reached via "
                                      "the `docker-credential-quarn` symlink, not invoked by name)",
                                      pos<&cmd::CredentialHelper::verb>("verb", "One of: get | store | erase | list"))
        .hidden();
}

// ---- app ----

template <auto Field>
auto logs_opt(std::string id) {
    return opt<&app_cmd::Logs::args, Field>(std::move(id));
}

std::vector<Opt<app_cmd::Logs>> logs_args() {
    using A = LogsArgs;
    std::vector<Opt<app_cmd::Logs>> v;
    v.reserve(21);
    v.push_back(logs_opt<&A::follow>("follow").short_name('f').heading("Output").help(
        "Follow the tail for new rows (the default when no time flag is given)"));
    v.push_back(logs_opt<&A::no_follow>("no_follow").heading("Output").conflicts({"follow"}).help(
        "Print matching rows and exit, even without a time flag"));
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
    v.push_back(logs_opt<&A::platform>("platform").global().heading("Scope").conflicts({"all", "process", "instance"}).help(
        "Operator scope: the platform's OWN infra plane — reconciler narration plus the node daemons. The "
        "`journalctl`-over-SSH replacement; needs fleet-wide read"));
    v.push_back(logs_opt<&A::node>("node").global().heading("Scope").help(
        "Operator filter: only records shipped from this node"));
    v.push_back(logs_opt<&A::component>("component").global().heading("Scope").help(
        "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)"));
    v.push_back(logs_opt<&A::limit>("limit").global().heading("Volume").def("200"));
    v.push_back(logs_opt<&A::cursor>("cursor").global().heading("Volume").help(
        "Continue a truncated page (the cursor printed on stderr)"));
    v.push_back(logs_opt<&A::schema>("schema").heading("Output").help("Print the JSON-Schema of a --json row and exit"));
    v.push_back(logs_opt<&A::no_color>("no_color").global().heading("Output"));
    v.push_back(logs_opt<&A::utc>("utc").global().heading("Output").help("Absolute UTC timestamps instead of HH:MM:SS"));
    return v;
}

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
    std::vector<Opt<T>> v;
    v.push_back(opt<&T::name>("name"));
    v.push_back(opt<&T::image>("image"));
    v.push_back(opt<&T::port>("port"));
    v.push_back(opt<&T::kind>("kind").def("web"));
    return v;
}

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

Row<app_cmd::Domains> domains_group() {
    using namespace domains_cmd;
    return cmd<app_cmd::Domains>("The app's custom domains (list | add | remove | check)", cmd<List>(""),
                                 cmd<Add>("", pos<&Add::host>("host")), cmd<Remove>("", pos<&Remove::host>("host")),
                                 cmd<Check>("", pos<&Check::host>("host")));
}

Row<cmd::App> app_group() {
    using namespace app_cmd;
    std::vector<Opt<Launch>> launch = init_opts<Launch>();
    launch.push_back(opt<&Launch::detach>("detach"));
    launch.push_back(opt<&Launch::timeout>("timeout").def("5m"));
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
    std::vector<Opt<T>> v;
    v.push_back(opt<&T::detach>("detach"));
    v.push_back(opt<&T::timeout>("timeout").def("5m"));
    return v;
}

Row<cmd::Vm> vm_group() {
    using namespace vm_cmd;
    std::vector<Opt<Create>> create;
    create.reserve(11);
    create.push_back(opt<&Create::type>("type").required().heading("Machine").help(
        "Instance type (slug or id) — the catalog: `quarn vm types`"));
    create.push_back(opt<&Create::image>("image").heading("Boot").help(
        "Boot image: a template name or id (project catalog first, then the platform catalog). "
        "Omit (or use --volume) for a VM without a freshly-cloned boot disk"));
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
    create.push_back(opt<&Create::security_group>("security_group").value_name("SG").heading("Network").help(
        "Security group on the VM's vNIC (name or id; repeatable)"));
    create.push_back(opt<&Create::stopped>("stopped").help("Create the VM stopped (desired state Stopped; no wait)"));
    create.push_back(opt<&Create::detach>("detach").help("Don't wait for the VM to run — return once created"));
    create.push_back(opt<&Create::timeout>("timeout").def("5m").help(
        "How long to wait for convergence (e.g. 60s, 5m)"));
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
    create.reserve(10);
    create.push_back(opt<&Create::offering>("offering").def("postgres").heading("Catalog").help(
        "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)"));
    create.push_back(opt<&Create::plan>("plan").def("dev").heading("Catalog").help("The plan (default: dev)"));
    create.push_back(opt<&Create::network>("network").heading("Networking").help(
        "The network to expose the endpoint in (default: the project's app network)"));
    create.push_back(opt<&Create::security_group>("security_group").value_name("SG").heading("Networking").help(
        "Tenant security group gating the endpoint VIP (repeatable). Only the group's INBOUND "
        "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering "
        "(the DB's own provider-side groups still govern its egress + non-endpoint traffic)"));
    create.push_back(opt<&Create::topology>("topology").value_name("SHAPE").heading("Shape").help(
        "How many nodes, and who decides a failover (engines that offer a choice): `single` (one "
        "node) or `replica` (a second node you promote yourself). Fixed for the life of the instance"));
    create.push_back(opt<&Create::persistence>("persistence").value_name("MODE").heading("Shape").help(
        "What survives a restart: `none` (pure cache — comes back empty), `snapshot`, `aof`, or "
        "`aof+snapshot`. Fixed for the life of the instance"));
    create.push_back(opt<&Create::fsync>("fsync").value_name("WHEN").heading("Shape").help(
        "How often the append-only log is flushed: `everysec` (default), `always`, or `no`"));
    create.push_back(opt<&Create::auto_failover>("auto_failover").heading("Failover").help(
        "Let the platform promote the replica by itself when the primary stops answering "
        "(`--topology replica` only). The unreplicated tail is discarded without being asked. "
        "Unlike the flags above this one can be changed later: `quarn db failover <name>`"));
    create.push_back(opt<&Create::failover_after>("failover_after").value_name("SECONDS").heading("Failover").help(
        "How long the primary must be unreachable before an automatic failover promotes, in "
        "seconds (default 20; 0 = as soon as the replica confirms it)"));
    create.push_back(opt<&Create::detach>("detach").help("Don't wait for Ready — return once the order is placed"));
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

// ---- conversion ----

std::unexpected<std::string> mismatch(std::string_view where) {
    return Err("internal: the command tree and its types disagree at '" + std::string(where) + "'");
}

template <class T>
std::expected<T, std::string> convert(Matches& m);

// The alternative of V whose word is `word`, converted from `m`.
template <class V>
std::expected<V, std::string> by_word(Matches& m) {
    static_assert(words_unique<V>(), "two commands of one group share a word");
    const std::string_view word = m.command->name;
    std::optional<std::expected<V, std::string>> out;
    auto try_one = [&]<class T>(Tag<T>) {
        if (out || T::kWord != word) return;
        auto r = convert<T>(m);
        if (r) out.emplace(V(std::move(*r)));
        else out.emplace(Err(std::move(r.error())));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_one(Tag<std::variant_alternative_t<I, V>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    if (!out) return mismatch(word);
    return std::move(*out);
}

// A value of T from what its row matched: each option and positional through its binding,
// then the verb below, if T is a group.
template <class T>
std::expected<T, std::string> convert(Matches& m) {
    if (!m.command || m.command->bound_type != &kTypeTag<T>) return mismatch(m.command ? m.command->name : "");
    T value{};
    for (const auto& o : m.command->options) {
        if (!o.bind) return mismatch(o.id);
        o.bind(&value, m, o.id);
    }
    for (const auto& p : m.command->positionals) {
        if (!p.bind) return mismatch(p.id);
        p.bind(&value, m, p.id);
    }
    using Verbs = VerbsOf<T>;
    if constexpr (!std::is_void_v<typename Verbs::type>) {
        if (!m.sub) {
            if constexpr (Verbs::optional) return value;
            else return mismatch(m.command->name);
        }
        auto verb = by_word<typename Verbs::type>(*m.sub);
        if (!verb) return Err(std::move(verb.error()));
        value.command = std::move(*verb);
    }
    return value;
}

// ---- names ----

// The words below a command, each after a dot; a group without its verb is its list.
template <class T>
void append_words_below(const T& c, std::string& out) {
    using Verbs = VerbsOf<T>;
    if constexpr (!std::is_void_v<typename Verbs::type>) {
        auto below = [&](const auto& verb) {
            out += '.';
            out += std::remove_cvref_t<decltype(verb)>::kWord;
            append_words_below(verb, out);
        };
        if constexpr (Verbs::optional) {
            if (c.command) std::visit(below, *c.command);
            else if constexpr (!list_word<typename Verbs::type>().empty()) {
                out += '.';
                out += list_word<typename Verbs::type>();
            }
        } else {
            std::visit(below, c.command);
        }
    }
}

}  // namespace

args::CommandSpec build_command_tree() {
    Row<Cli> root = row<Cli>(
        "quarn", "The quarn CLI — deploy apps and operate the fleet",
        opt<&Cli::json>("json").global().help(
            "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code"),
        opt<&Cli::api>("api").global().help("Override the API base (else $QUARN_API, else the compiled default)"),
        opt<&Cli::project>("project").global().help(
            "Override the project (else app.toml's `project`, else the saved context)"),
        opt<&Cli::app>("app").short_name('a').global().help("Override the app name (else app.toml's `app`)"),
        auth_group(), projects_group(), app_group(), db_group(), vm_group(), cli_group(), credential_helper_command());
    root.s.version = kVersion;
    return std::move(root.s);
}

std::expected<Cli, std::string> cli_from_matches(Matches& m) { return convert<Cli>(m); }

std::string command_name(const Commands& c) {
    return std::visit(
        [](const auto& g) {
            std::string name(std::remove_cvref_t<decltype(g)>::kWord);
            append_words_below(g, name);
            return name;
        },
        c);
}

}  // namespace quarn
