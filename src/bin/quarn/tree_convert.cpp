// Conversion of a parse result into the typed command values, and the dotted names.
#include <type_traits>

#include "tree.hpp"

namespace quarn {
namespace {

using args::Matches;
using Err = std::unexpected<std::string>;

Err mismatch(std::string_view where) { return Err("internal: the command tree and its types disagree at " + std::string(where)); }

std::string req(const Matches& m, std::string_view id) { return m.text(id).value_or(std::string()); }

std::expected<AuthCommand, std::string> auth_from(const Matches& m) {
    if (!m.sub) return mismatch("auth");
    const Matches& s = *m.sub;
    auto w = m.sub_name();
    if (w == "login") return auth_cmd::Login{s.text("email"), s.flag("no_browser")};
    if (w == "logout") return auth_cmd::Logout{};
    if (w == "whoami") return auth_cmd::Whoami{};
    if (w == "docker") return auth_cmd::Docker{req(s, "registry")};
    return mismatch("auth");
}

std::expected<std::optional<ProjectsCommand>, std::string> projects_from(const Matches& m) {
    if (!m.sub) return std::nullopt;
    auto w = m.sub_name();
    if (w == "use") return projects_cmd::Use{req(*m.sub, "project")};
    if (w == "list") return projects_cmd::List{};
    return mismatch("projects");
}

std::expected<MetaCommand, std::string> meta_from(const Matches& m) {
    if (!m.sub) return mismatch("cli");
    const Matches& s = *m.sub;
    auto w = m.sub_name();
    if (w == "skill") return meta_cmd::Skill{s.flag("install"), s.text("dir")};
    if (w == "completions") return meta_cmd::Completions{req(s, "shell")};
    if (w == "upgrade") return meta_cmd::Upgrade{s.flag("check"), s.text("version"), s.flag("force")};
    return mismatch("cli");
}

LogsArgs logs_args_from(const Matches& m) {
    LogsArgs a;
    a.follow = m.flag("follow");
    a.no_follow = m.flag("no_follow");
    a.since = m.text("since");
    a.until = m.text("until");
    a.context = m.text("context");
    a.level = m.text("level");
    a.source = m.text("source");
    a.stream = m.text("stream");
    a.q = m.text("q");
    a.process = m.text("process");
    a.instance = m.text("instance");
    a.all = m.flag("all");
    a.resource = m.text("resource");
    a.platform = m.flag("platform");
    a.node = m.text("node");
    a.component = m.text("component");
    a.limit = m.i64("limit").value_or(200);
    a.cursor = m.text("cursor");
    a.schema = m.flag("schema");
    a.no_color = m.flag("no_color");
    a.utc = m.flag("utc");
    return a;
}

std::expected<std::optional<LogsCommand>, std::string> logs_command_from(const Matches& m) {
    auto w = m.sub_name();
    if (w.empty()) return std::nullopt;
    if (w == "stats") {
        auto b = m.sub->u64("buckets");
        if (!b) return mismatch("app logs stats");
        return logs_cmd::Stats{static_cast<std::size_t>(*b)};
    }
    if (w == "sql") return logs_cmd::Sql{req(*m.sub, "statement")};
    return mismatch("app logs");
}

std::expected<std::optional<AppCommand>, std::string> app_from(const Matches& m) {
    if (!m.sub) return std::nullopt;
    const Matches& s = *m.sub;
    auto w = m.sub_name();
    using namespace app_cmd;
    if (w == "list") return List{};
    if (w == "init") return Init{s.text("name"), s.text("image"), s.i64("port"), req(s, "kind")};
    if (w == "launch")
        return Launch{s.text("name"), s.text("image"), s.i64("port"), req(s, "kind"), s.flag("detach"),
                      req(s, "timeout")};
    if (w == "deploy") return Deploy{s.text("image"), s.flag("detach"), req(s, "timeout")};
    if (w == "logs") {
        auto c = logs_command_from(s);
        if (!c) return Err(c.error());
        return Logs{logs_args_from(s), *c};
    }
    if (w == "status") return Status{};
    if (w == "open") return Open{};
    if (w == "scale") return Scale{s.i64("replicas"), s.text("size")};
    if (w == "sizes") return Sizes{};
    if (w == "run") return Run{s.text("image"), s.all("command")};
    if (w == "destroy") return Destroy{s.flag("yes")};
    if (w == "events") return Events{s.flag("follow")};
    if (w == "doctor") return Doctor{};
    if (w == "validate") return Validate{};
    if (w == "diff") return Diff{};
    if (w == "releases") return Releases{};
    if (w == "rollback") return Rollback{s.i64("to")};
    if (w == "runs") {
        if (s.sub_name() == "list") return Runs{runs_cmd::List{}};
        return Runs{};
    }
    if (w == "secrets") {
        const Matches* v = s.sub.get();
        auto sw = s.sub_name();
        if (sw == "list") return Secrets{secrets_cmd::List{}};
        if (sw == "set") return Secrets{secrets_cmd::Set{v->all("pairs"), v->flag("stage")}};
        if (sw == "unset") return Secrets{secrets_cmd::Unset{req(*v, "key"), v->flag("stage")}};
        if (sw == "import") return Secrets{secrets_cmd::Import{v->flag("stage")}};
        return Secrets{};
    }
    if (w == "domains") {
        const Matches* v = s.sub.get();
        auto sw = s.sub_name();
        if (sw == "list") return Domains{domains_cmd::List{}};
        if (sw == "add") return Domains{domains_cmd::Add{req(*v, "host")}};
        if (sw == "remove") return Domains{domains_cmd::Remove{req(*v, "host")}};
        if (sw == "check") return Domains{domains_cmd::Check{req(*v, "host")}};
        return Domains{};
    }
    return mismatch("app");
}

std::expected<std::optional<VmCommand>, std::string> vm_from(const Matches& m) {
    if (!m.sub) return std::nullopt;
    const Matches& s = *m.sub;
    auto w = m.sub_name();
    using namespace vm_cmd;
    if (w == "list") return List{};
    if (w == "types") return Types{};
    if (w == "create") {
        Create c;
        c.name = req(s, "name");
        c.type = req(s, "type");
        c.image = s.text("image");
        c.volume = s.text("volume");
        c.disk = s.i64("disk");
        c.class_ = s.text("class");
        c.user_data = s.text("user_data");
        c.network = s.text("network");
        c.security_group = s.all("security_group");
        c.stopped = s.flag("stopped");
        c.detach = s.flag("detach");
        c.timeout = req(s, "timeout");
        return c;
    }
    if (w == "status") return Status{req(s, "name")};
    if (w == "start") return Start{req(s, "name"), s.flag("detach"), req(s, "timeout")};
    if (w == "stop") return Stop{req(s, "name"), s.flag("detach"), req(s, "timeout")};
    if (w == "console") return Console{req(s, "name")};
    if (w == "archive") return Archive{req(s, "name")};
    if (w == "migrate") return Migrate{req(s, "name"), req(s, "to"), s.text("hydration"), s.flag("yes")};
    if (w == "destroy") return Destroy{req(s, "name"), s.flag("yes")};
    return mismatch("vm");
}

std::expected<std::optional<DbCommand>, std::string> db_from(const Matches& m) {
    if (!m.sub) return std::nullopt;
    const Matches& s = *m.sub;
    auto w = m.sub_name();
    using namespace db_cmd;
    if (w == "list") return List{};
    if (w == "create") {
        Create c;
        c.name = req(s, "name");
        c.offering = req(s, "offering");
        c.plan = req(s, "plan");
        c.network = s.text("network");
        c.security_group = s.all("security_group");
        c.topology = s.text("topology");
        c.persistence = s.text("persistence");
        c.fsync = s.text("fsync");
        c.auto_failover = s.flag("auto_failover");
        c.failover_after = s.u64("failover_after");
        c.detach = s.flag("detach");
        return c;
    }
    if (w == "uri") return Uri{req(s, "name")};
    if (w == "attach") return Attach{req(s, "name")};
    if (w == "failover") return Failover{req(s, "name"), req(s, "state"), s.u64("after")};
    if (w == "destroy") return Destroy{req(s, "name"), s.flag("yes")};
    return mismatch("db");
}

template <class T>
std::expected<Commands, std::string> wrap(std::expected<T, std::string> r, auto make) {
    if (!r) return Err(r.error());
    return make(std::move(*r));
}

// Lower-case words of a variant's alternatives, in declaration order.
constexpr const char* kAppWords[] = {"list",  "init",   "launch", "deploy",  "logs",     "status",  "open",
                                     "scale", "sizes",  "run",    "destroy", "events",   "doctor",  "validate",
                                     "diff",  "releases", "rollback", "runs", "secrets", "domains"};
constexpr const char* kVmWords[] = {"list", "types",   "create",  "status",  "start",
                                    "stop", "console", "archive", "migrate", "destroy"};
constexpr const char* kDbWords[] = {"list", "create", "uri", "attach", "failover", "destroy"};
constexpr const char* kAuthWords[] = {"login", "logout", "whoami", "docker"};
constexpr const char* kProjectsWords[] = {"use", "list"};
constexpr const char* kMetaWords[] = {"skill", "completions", "upgrade"};
constexpr const char* kSecretsWords[] = {"list", "set", "unset", "import"};
constexpr const char* kDomainsWords[] = {"list", "add", "remove", "check"};

}  // namespace

std::expected<Cli, std::string> cli_from_matches(const Matches& m) {
    Cli cli{m.flag("json"), m.text("api"), m.text("project"), m.text("app"), cmd::CredentialHelper{}};
    if (!m.sub) return mismatch("root");
    const Matches& g = *m.sub;
    auto w = m.sub_name();
    std::expected<Commands, std::string> c = Err("");
    if (w == "auth") c = wrap(auth_from(g), [](AuthCommand v) { return Commands(cmd::Auth{std::move(v)}); });
    else if (w == "projects")
        c = wrap(projects_from(g), [](std::optional<ProjectsCommand> v) { return Commands(cmd::Projects{std::move(v)}); });
    else if (w == "app")
        c = wrap(app_from(g), [](std::optional<AppCommand> v) { return Commands(cmd::App{std::move(v)}); });
    else if (w == "db")
        c = wrap(db_from(g), [](std::optional<DbCommand> v) { return Commands(cmd::Db{std::move(v)}); });
    else if (w == "vm")
        c = wrap(vm_from(g), [](std::optional<VmCommand> v) { return Commands(cmd::Vm{std::move(v)}); });
    else if (w == "cli") c = wrap(meta_from(g), [](MetaCommand v) { return Commands(cmd::Meta{std::move(v)}); });
    else if (w == "credential-helper") c = Commands(cmd::CredentialHelper{req(g, "verb")});
    else return mismatch("root");
    if (!c) return Err(c.error());
    cli.command = std::move(*c);
    return cli;
}

std::string command_name(const Commands& c) {
    struct Namer {
        std::string operator()(const cmd::Auth& a) const { return std::string("auth.") + kAuthWords[a.command.index()]; }
        std::string operator()(const cmd::Projects& p) const {
            return std::string("projects.") + (p.command ? kProjectsWords[p.command->index()] : "list");
        }
        std::string operator()(const cmd::App& a) const {
            if (!a.command) return "app.list";
            std::string n = std::string("app.") + kAppWords[a.command->index()];
            if (auto* l = std::get_if<app_cmd::Logs>(&*a.command))
                return l->command ? n + (l->command->index() == 0 ? ".stats" : ".sql") : n;
            if (std::holds_alternative<app_cmd::Runs>(*a.command)) return n + ".list";
            if (auto* s = std::get_if<app_cmd::Secrets>(&*a.command))
                return n + "." + (s->command ? kSecretsWords[s->command->index()] : "list");
            if (auto* d = std::get_if<app_cmd::Domains>(&*a.command))
                return n + "." + (d->command ? kDomainsWords[d->command->index()] : "list");
            return n;
        }
        std::string operator()(const cmd::Db& d) const {
            return std::string("db.") + (d.command ? kDbWords[d.command->index()] : "list");
        }
        std::string operator()(const cmd::Vm& v) const {
            return std::string("vm.") + (v.command ? kVmWords[v.command->index()] : "list");
        }
        std::string operator()(const cmd::Meta& m) const { return std::string("cli.") + kMetaWords[m.command.index()]; }
        std::string operator()(const cmd::CredentialHelper&) const { return "credential-helper"; }
    };
    return std::visit(Namer{}, c);
}

}  // namespace quarn
