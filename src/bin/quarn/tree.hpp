// The command tree of quarn: the typed value of every command. The table in tree.cpp gives
// each type its word's row (options, positionals, defaults, help texts), binding each option
// and positional to its field, so converting a parse result needs nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/parse.hpp"
#include "args/spec.hpp"

namespace quarn {

using OptText = std::optional<std::string>;

// ---- auth, projects, cli ----
namespace auth_cmd {
// Each command type names its own word in kWord. When converting, the alternative whose kWord
// equals the matched word is chosen, and by_word uses a static_assert to check that no two
// alternatives of one variant share a word. The email field stays empty unless that option is
// given.
struct Login { static constexpr std::string_view kWord = "login"; OptText email; bool no_browser = false; };
struct Logout { static constexpr std::string_view kWord = "logout"; };
struct Whoami { static constexpr std::string_view kWord = "whoami"; };
// The registry field is a plain string, not an optional, because the converter reads it with
// required. The tree therefore has to provide a value for it, such as the default registry host
// declared near the end of this header.
struct Docker { static constexpr std::string_view kWord = "docker"; std::string registry; };
}  // namespace auth_cmd
using AuthCommand = std::variant<auth_cmd::Login, auth_cmd::Logout, auth_cmd::Whoami, auth_cmd::Docker>;

namespace projects_cmd {
struct Use { static constexpr std::string_view kWord = "use"; std::string project; };
struct List { static constexpr std::string_view kWord = "list"; };
}  // namespace projects_cmd
using ProjectsCommand = std::variant<projects_cmd::Use, projects_cmd::List>;

namespace cli_cmd {
struct Skill { static constexpr std::string_view kWord = "skill"; bool install = false; OptText dir; };
struct Completions { static constexpr std::string_view kWord = "completions"; std::string shell; };
// The converter fills the upgrade fields one by one. The version field stays empty when that
// option is absent, and both flags are false unless they appear.
struct Upgrade { static constexpr std::string_view kWord = "upgrade"; bool check = false; OptText version; bool force = false; };
}  // namespace cli_cmd
using CliCommand = std::variant<cli_cmd::Skill, cli_cmd::Completions, cli_cmd::Upgrade>;

// ---- app logs ----
struct LogsArgs {
    // These are the options of app logs. They are read from the logs level of the parse whether or
    // not a stats or sql verb follows, so the plain command and its verbs share them. The follow
    // and no_follow flags are kept as two separate fields, and nothing in the conversion
    // reconciles them.
    bool follow = false;
    bool no_follow = false;
    OptText since, until, context, level, source, stream, q, process, instance;
    bool all = false;
    OptText resource;
    bool platform = false;
    OptText node, component;
    // The converter also falls back to 200 when no integer comes for limit. The result is
    // therefore 200 both when the option is left out and when the field default stands.
    std::int64_t limit = 200;
    OptText cursor;
    bool schema = false;
    bool no_color = false;
    bool utc = false;
};

namespace logs_cmd {
// This default of 60 is never used by the converter. If the parse yields no buckets value,
// conversion fails as a tree/type mismatch instead of keeping 60.
struct Stats { static constexpr std::string_view kWord = "stats"; std::size_t buckets = 60; };
struct Sql { static constexpr std::string_view kWord = "sql"; std::string statement; };
}  // namespace logs_cmd
using LogsCommand = std::variant<logs_cmd::Stats, logs_cmd::Sql>;

// ---- app ----
namespace runs_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
}
using RunsCommand = std::variant<runs_cmd::List>;

namespace secrets_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
struct Set { static constexpr std::string_view kWord = "set"; std::vector<std::string> pairs; bool stage = false; };
struct Unset { static constexpr std::string_view kWord = "unset"; std::string key; bool stage = false; };
struct Import { static constexpr std::string_view kWord = "import"; bool stage = false; };
}  // namespace secrets_cmd
using SecretsCommand = std::variant<secrets_cmd::List, secrets_cmd::Set, secrets_cmd::Unset, secrets_cmd::Import>;

namespace domains_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
struct Add { static constexpr std::string_view kWord = "add"; std::string host; };
struct Remove { static constexpr std::string_view kWord = "remove"; std::string host; };
struct Check { static constexpr std::string_view kWord = "check"; std::string host; };
}  // namespace domains_cmd
using DomainsCommand = std::variant<domains_cmd::List, domains_cmd::Add, domains_cmd::Remove, domains_cmd::Check>;

namespace app_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
// Here name, image and port are optional, and port is signed. The kind field is a plain string
// that the converter reads with required.
struct Init { static constexpr std::string_view kWord = "init"; OptText name, image; std::optional<std::int64_t> port; std::string kind; };
// Launch carries the fields of init plus detach and timeout. The timeout is kept as text and read
// with required, as in deploy and in vm create, start and stop.
struct Launch {
    static constexpr std::string_view kWord = "launch";
    OptText name, image;
    std::optional<std::int64_t> port;
    std::string kind;
    bool detach = false;
    std::string timeout;
};
struct Deploy { static constexpr std::string_view kWord = "deploy"; OptText image; bool detach = false; std::string timeout; };
// The args field is filled even when a verb follows. The command field is empty when logs is used
// bare, and command_name then reports app.logs with no list suffix.
struct Logs { static constexpr std::string_view kWord = "logs"; LogsArgs args; std::optional<LogsCommand> command; };
struct Status { static constexpr std::string_view kWord = "status"; };
struct Open { static constexpr std::string_view kWord = "open"; };
// Both fields are optional, so a scale may carry replicas, a size, both or neither.
struct Scale { static constexpr std::string_view kWord = "scale"; std::optional<std::int64_t> replicas; OptText size; };
struct Sizes { static constexpr std::string_view kWord = "sizes"; };
// The command field gathers, as a list, all values bound to the name command in the parse.
struct Run { static constexpr std::string_view kWord = "run"; OptText image; std::vector<std::string> command; };
struct Destroy { static constexpr std::string_view kWord = "destroy"; bool yes = false; };
struct Events { static constexpr std::string_view kWord = "events"; bool follow = false; };
struct Doctor { static constexpr std::string_view kWord = "doctor"; };
struct Validate { static constexpr std::string_view kWord = "validate"; };
struct Diff { static constexpr std::string_view kWord = "diff"; };
struct Releases { static constexpr std::string_view kWord = "releases"; };
// The to field stays empty when the option is not given.
struct Rollback { static constexpr std::string_view kWord = "rollback"; std::optional<std::int64_t> to; };
// Runs, secrets and domains hold an optional verb. When it is absent, command_name reports the
// group's list verb instead, e.g. app.runs.list.
struct Runs { static constexpr std::string_view kWord = "runs"; std::optional<RunsCommand> command; };
struct Secrets { static constexpr std::string_view kWord = "secrets"; std::optional<SecretsCommand> command; };
struct Domains { static constexpr std::string_view kWord = "domains"; std::optional<DomainsCommand> command; };
}  // namespace app_cmd
using AppCommand = std::variant<app_cmd::List, app_cmd::Init, app_cmd::Launch, app_cmd::Deploy, app_cmd::Logs,
                                app_cmd::Status, app_cmd::Open, app_cmd::Scale, app_cmd::Sizes, app_cmd::Run,
                                app_cmd::Destroy, app_cmd::Events, app_cmd::Doctor, app_cmd::Validate,
                                app_cmd::Diff, app_cmd::Releases, app_cmd::Rollback, app_cmd::Runs,
                                app_cmd::Secrets, app_cmd::Domains>;

// ---- vm, db ----
namespace vm_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
struct Types { static constexpr std::string_view kWord = "types"; };
struct Create {
    static constexpr std::string_view kWord = "create";
    std::string name;
    std::string type;
    OptText image, volume;
    std::optional<std::int64_t> disk;
    // The trailing underscore on class_ is there because class is a C++ keyword. The converter
    // binds this field to the parse name class.
    OptText class_, user_data, network;
    // Security groups are a list, filled from every value bound to security_group; the same holds
    // for db create.
    std::vector<std::string> security_group;
    bool stopped = false;
    bool detach = false;
    std::string timeout;
};
struct Status { static constexpr std::string_view kWord = "status"; std::string name; };
struct Start { static constexpr std::string_view kWord = "start"; std::string name; bool detach = false; std::string timeout; };
struct Stop { static constexpr std::string_view kWord = "stop"; std::string name; bool detach = false; std::string timeout; };
struct Console { static constexpr std::string_view kWord = "console"; std::string name; };
struct Archive { static constexpr std::string_view kWord = "archive"; std::string name; };
// The to field is read with required, while hydration stays empty unless it is given.
struct Migrate { static constexpr std::string_view kWord = "migrate"; std::string name; std::string to; OptText hydration; bool yes = false; };
struct Destroy { static constexpr std::string_view kWord = "destroy"; std::string name; bool yes = false; };
}  // namespace vm_cmd
using VmCommand = std::variant<vm_cmd::List, vm_cmd::Types, vm_cmd::Create, vm_cmd::Status, vm_cmd::Start,
                               vm_cmd::Stop, vm_cmd::Console, vm_cmd::Archive, vm_cmd::Migrate, vm_cmd::Destroy>;

namespace db_cmd {
struct List { static constexpr std::string_view kWord = "list"; };
struct Create {
    static constexpr std::string_view kWord = "create";
    std::string name;
    std::string offering;
    std::string plan;
    OptText network;
    std::vector<std::string> security_group;
    OptText topology, persistence, fsync;
    bool auto_failover = false;
    // Both failover_after here and after in Failover are unsigned 64-bit values read with u64.
    // Rollback's to, by contrast, is signed.
    std::optional<std::uint64_t> failover_after;
    bool detach = false;
};
struct Uri { static constexpr std::string_view kWord = "uri"; std::string name; };
struct Attach { static constexpr std::string_view kWord = "attach"; std::string name; };
struct Failover { static constexpr std::string_view kWord = "failover"; std::string name; std::string state; std::optional<std::uint64_t> after; };
struct Destroy { static constexpr std::string_view kWord = "destroy"; std::string name; bool yes = false; };
}  // namespace db_cmd
using DbCommand = std::variant<db_cmd::List, db_cmd::Create, db_cmd::Uri, db_cmd::Attach, db_cmd::Failover,
                               db_cmd::Destroy>;

// ---- root ----
namespace cmd {
// Auth and CliGroup hold their verb variant directly, so they need a verb. Projects, app, db and
// vm wrap theirs in an optional and may be used bare.
struct Auth { static constexpr std::string_view kWord = "auth"; AuthCommand command; };
struct Projects { static constexpr std::string_view kWord = "projects"; std::optional<ProjectsCommand> command; };
struct App { static constexpr std::string_view kWord = "app"; std::optional<AppCommand> command; };
struct Db { static constexpr std::string_view kWord = "db"; std::optional<DbCommand> command; };
struct Vm { static constexpr std::string_view kWord = "vm"; std::optional<VmCommand> command; };
struct CliGroup { static constexpr std::string_view kWord = "cli"; CliCommand command; };
// The verb field is the command's one value. command_name reports only credential-helper and
// leaves the verb out.
struct CredentialHelper { static constexpr std::string_view kWord = "credential-helper"; std::string verb; };
}  // namespace cmd
using Commands = std::variant<cmd::Auth, cmd::Projects, cmd::App, cmd::Db, cmd::Vm, cmd::CliGroup, cmd::CredentialHelper>;

// Holds the global options, read from the root level of the parse, together with the single
// top-level command selected by its word.
struct Cli {
    bool json = false;
    OptText api;
    OptText project;
    OptText app;
    Commands command;
};

// The default of `auth docker --registry`: the platform registry's host.
inline constexpr const char* kRegistryHost = "registry.quarn.dev";
// The site that publishes releases.
inline constexpr const char* kReleaseHost = "quarn.dev";
inline constexpr const char* kVersion = "0.2.4";

// The whole tree, built afresh each call (parsing, error wording, completions).
args::CommandSpec build_command_tree();

// Converts a successful parse of that tree into the typed values, taking each value out of `m`
// through the bindings of its rows; an error only when `m` did not come from that tree.
std::expected<Cli, std::string> cli_from_matches(args::Matches& m);

// The dotted command name, e.g. "app.logs.stats".
std::string command_name(const Commands& c);

}  // namespace quarn
