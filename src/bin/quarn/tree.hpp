// The command tree of quarn: every command, option, default and help text in one
// table, and the typed values the parse result is converted into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/parse.hpp"
#include "args/spec.hpp"

namespace quarn {

using OptText = std::optional<std::string>;

// ---- auth, projects, cli ----
namespace auth_cmd {
struct Login { OptText email; bool no_browser = false; };
struct Logout {};
struct Whoami {};
struct Docker { std::string registry; };
}  // namespace auth_cmd
using AuthCommand = std::variant<auth_cmd::Login, auth_cmd::Logout, auth_cmd::Whoami, auth_cmd::Docker>;

namespace projects_cmd {
struct Use { std::string project; };
struct List {};
}  // namespace projects_cmd
using ProjectsCommand = std::variant<projects_cmd::Use, projects_cmd::List>;

namespace meta_cmd {
struct Skill { bool install = false; OptText dir; };
struct Completions { std::string shell; };
struct Upgrade { bool check = false; OptText version; bool force = false; };
}  // namespace meta_cmd
using MetaCommand = std::variant<meta_cmd::Skill, meta_cmd::Completions, meta_cmd::Upgrade>;

// ---- app logs ----
struct LogsArgs {
    bool follow = false;
    bool no_follow = false;
    OptText since, until, context, level, source, stream, q, process, instance;
    bool all = false;
    OptText resource;
    bool platform = false;
    OptText node, component;
    std::int64_t limit = 200;
    OptText cursor;
    bool schema = false;
    bool no_color = false;
    bool utc = false;
};

namespace logs_cmd {
struct Stats { std::size_t buckets = 60; };
struct Sql { std::string statement; };
}  // namespace logs_cmd
using LogsCommand = std::variant<logs_cmd::Stats, logs_cmd::Sql>;

// ---- app ----
namespace runs_cmd {
struct List {};
}
using RunsCommand = std::variant<runs_cmd::List>;

namespace secrets_cmd {
struct List {};
struct Set { std::vector<std::string> pairs; bool stage = false; };
struct Unset { std::string key; bool stage = false; };
struct Import { bool stage = false; };
}  // namespace secrets_cmd
using SecretsCommand = std::variant<secrets_cmd::List, secrets_cmd::Set, secrets_cmd::Unset, secrets_cmd::Import>;

namespace domains_cmd {
struct List {};
struct Add { std::string host; };
struct Remove { std::string host; };
struct Check { std::string host; };
}  // namespace domains_cmd
using DomainsCommand = std::variant<domains_cmd::List, domains_cmd::Add, domains_cmd::Remove, domains_cmd::Check>;

namespace app_cmd {
struct List {};
struct Init { OptText name, image; std::optional<std::int64_t> port; std::string kind; };
struct Launch {
    OptText name, image;
    std::optional<std::int64_t> port;
    std::string kind;
    bool detach = false;
    std::string timeout;
};
struct Deploy { OptText image; bool detach = false; std::string timeout; };
struct Logs { LogsArgs args; std::optional<LogsCommand> command; };
struct Status {};
struct Open {};
struct Scale { std::optional<std::int64_t> replicas; OptText size; };
struct Sizes {};
struct Run { OptText image; std::vector<std::string> command; };
struct Destroy { bool yes = false; };
struct Events { bool follow = false; };
struct Doctor {};
struct Validate {};
struct Diff {};
struct Releases {};
struct Rollback { std::optional<std::int64_t> to; };
struct Runs { std::optional<RunsCommand> command; };
struct Secrets { std::optional<SecretsCommand> command; };
struct Domains { std::optional<DomainsCommand> command; };
}  // namespace app_cmd
using AppCommand = std::variant<app_cmd::List, app_cmd::Init, app_cmd::Launch, app_cmd::Deploy, app_cmd::Logs,
                                app_cmd::Status, app_cmd::Open, app_cmd::Scale, app_cmd::Sizes, app_cmd::Run,
                                app_cmd::Destroy, app_cmd::Events, app_cmd::Doctor, app_cmd::Validate,
                                app_cmd::Diff, app_cmd::Releases, app_cmd::Rollback, app_cmd::Runs,
                                app_cmd::Secrets, app_cmd::Domains>;

// ---- vm, db ----
namespace vm_cmd {
struct List {};
struct Types {};
struct Create {
    std::string name;
    std::string type;
    OptText image, volume;
    std::optional<std::int64_t> disk;
    OptText class_, user_data, network;
    std::vector<std::string> security_group;
    bool stopped = false;
    bool detach = false;
    std::string timeout;
};
struct Status { std::string name; };
struct Start { std::string name; bool detach = false; std::string timeout; };
struct Stop { std::string name; bool detach = false; std::string timeout; };
struct Console { std::string name; };
struct Archive { std::string name; };
struct Migrate { std::string name; std::string to; OptText hydration; bool yes = false; };
struct Destroy { std::string name; bool yes = false; };
}  // namespace vm_cmd
using VmCommand = std::variant<vm_cmd::List, vm_cmd::Types, vm_cmd::Create, vm_cmd::Status, vm_cmd::Start,
                               vm_cmd::Stop, vm_cmd::Console, vm_cmd::Archive, vm_cmd::Migrate, vm_cmd::Destroy>;

namespace db_cmd {
struct List {};
struct Create {
    std::string name;
    std::string offering;
    std::string plan;
    OptText network;
    std::vector<std::string> security_group;
    OptText topology, persistence, fsync;
    bool auto_failover = false;
    std::optional<std::uint64_t> failover_after;
    bool detach = false;
};
struct Uri { std::string name; };
struct Attach { std::string name; };
struct Failover { std::string name; std::string state; std::optional<std::uint64_t> after; };
struct Destroy { std::string name; bool yes = false; };
}  // namespace db_cmd
using DbCommand = std::variant<db_cmd::List, db_cmd::Create, db_cmd::Uri, db_cmd::Attach, db_cmd::Failover,
                               db_cmd::Destroy>;

// ---- root ----
namespace cmd {
struct Auth { AuthCommand command; };
struct Projects { std::optional<ProjectsCommand> command; };
struct App { std::optional<AppCommand> command; };
struct Db { std::optional<DbCommand> command; };
struct Vm { std::optional<VmCommand> command; };
struct Meta { MetaCommand command; };
struct CredentialHelper { std::string verb; };
}  // namespace cmd
using Commands = std::variant<cmd::Auth, cmd::Projects, cmd::App, cmd::Db, cmd::Vm, cmd::Meta, cmd::CredentialHelper>;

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
args::CommandSpec augment_cli_args(args::CommandSpec root);
args::CommandSpec build_command_tree();

// Converts a successful parse into the typed values; an error only when tree and types disagree.
std::expected<Cli, std::string> cli_from_matches(const args::Matches& m);

// The dotted command name, e.g. "app.logs.stats".
std::string command_name(const Commands& c);

}  // namespace quarn
