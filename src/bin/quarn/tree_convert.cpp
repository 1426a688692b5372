// Conversion of a parse result into the typed command values, and the dotted names.
// A matched word selects the variant alternative whose kWord it is; every alternative
// has a converter overload, so a command type without one does not compile.
#include <type_traits>
#include <utility>

#include "tree.hpp"

namespace quarn {
namespace {

using args::Matches;
using Err = std::unexpected<std::string>;

// An empty carrier of a type. It lets overload resolution pick a convert overload on Tag<T>
// without first building a T; by_word passes one Tag for each alternative.
template <class T>
struct Tag {
    using type = T;
};

// Every conversion failure in this file goes through this function. For example, mismatch("app
// logs stats") yields "internal: the command tree and its types disagree at 'app logs stats'".
Err mismatch(std::string_view where) {
    return Err("internal: the command tree and its types disagree at '" + std::string(where) + "'");
}

template <class V>
constexpr bool words_unique() {
    // Compares the kWord of every pair of alternatives at compile time, making n*(n-1)/2
    // comparisons. That is 190 for the 20 alternatives of AppCommand, and the function returns
    // false at the first duplicate.
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view words[] = {std::variant_alternative_t<I, V>::kWord...};
        for (std::size_t i = 0; i < sizeof...(I); ++i)
            for (std::size_t j = i + 1; j < sizeof...(I); ++j)
                if (words[i] == words[j]) return false;
        return true;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Tells by_word whether a converter returned std::expected, which can fail, or a plain value,
// which cannot.
template <class R>
constexpr bool is_expected = false;
template <class T, class E>
constexpr bool is_expected<std::expected<T, E>> = true;

// The alternative of V whose word is `word`, converted by `convert(Tag<T>{})`.
template <class V, class F>
std::expected<V, std::string> by_word(std::string_view word, F&& convert) {
    // Since the words are unique, at most one alternative can match, so the result never depends
    // on the order of the alternatives.
    static_assert(words_unique<V>(), "two commands of one group share a word");
    // The out value stays empty until some alternative's word matches. Its emptiness after the
    // fold is the sign that the word is unknown.
    std::optional<std::expected<V, std::string>> out;
    auto try_one = [&]<class T>(Tag<T> tag) {
        // This lambda runs once per alternative but does nothing once out is set or when its word
        // differs. As a result, convert runs for at most one type.
        if (out || T::kWord != word) return;
        auto r = convert(tag);
        // An expected result passes its error through unchanged. A successful value is moved into
        // the variant V, as a plain result is in the branch below.
        if constexpr (is_expected<decltype(r)>) {
            if (r) out.emplace(V(std::move(*r)));
            else out.emplace(Err(std::move(r.error())));
        } else {
            out.emplace(V(std::move(r)));
        }
    };
    // The fold visits the alternatives in declaration order. For example,
    // by_word<ProjectsCommand>("use") matches Use at index 0 and skips List.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_one(Tag<std::variant_alternative_t<I, V>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    // Reached when no alternative has the word. For example, by_word<AuthCommand>("logs") reports
    // a mismatch at 'logs'.
    if (!out) return mismatch(word);
    return std::move(*out);
}

// These are declared ahead of their definitions because the converters for app logs, runs, secrets
// and domains call optional_verb_of before the groups section defines it.
template <class V>
std::expected<V, std::string> verb_of(Matches& m, std::string_view group);
template <class V>
std::expected<std::optional<V>, std::string> optional_verb_of(Matches& m);

// ---- auth, projects, cli ----

auth_cmd::Login convert(Tag<auth_cmd::Login>, Matches& s) { return {s.text("email"), s.flag("no_browser")}; }
auth_cmd::Logout convert(Tag<auth_cmd::Logout>, Matches&) { return {}; }
auth_cmd::Whoami convert(Tag<auth_cmd::Whoami>, Matches&) { return {}; }
auth_cmd::Docker convert(Tag<auth_cmd::Docker>, Matches& s) { return {s.required("registry")}; }

projects_cmd::Use convert(Tag<projects_cmd::Use>, Matches& s) { return {s.required("project")}; }
projects_cmd::List convert(Tag<projects_cmd::List>, Matches&) { return {}; }

meta_cmd::Skill convert(Tag<meta_cmd::Skill>, Matches& s) { return {s.flag("install"), s.text("dir")}; }
meta_cmd::Completions convert(Tag<meta_cmd::Completions>, Matches& s) { return {s.required("shell")}; }
meta_cmd::Upgrade convert(Tag<meta_cmd::Upgrade>, Matches& s) {
    meta_cmd::Upgrade u;
    u.check = s.flag("check");
    u.version = s.text("version");
    u.force = s.flag("force");
    return u;
}

// ---- app logs ----

LogsArgs logs_args_from(Matches& m) {
    // Reads every field from the level of the parse it is given, the logs level. Each option name
    // matches its field name, underscores included, e.g. no_follow.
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
    // If limit yields no integer, 200 is used, the same as the field's own default.
    a.limit = m.i64("limit").value_or(200);
    a.cursor = m.text("cursor");
    a.schema = m.flag("schema");
    a.no_color = m.flag("no_color");
    a.utc = m.flag("utc");
    return a;
}

std::expected<logs_cmd::Stats, std::string> convert(Tag<logs_cmd::Stats>, Matches& s) {
    // Unlike limit, buckets gets no fallback. An absent value is reported as a mismatch, naming
    // the command path, instead of being replaced by the field's 60.
    auto b = s.u64("buckets");
    if (!b) return mismatch("app logs stats");
    return logs_cmd::Stats{static_cast<std::size_t>(*b)};
}
logs_cmd::Sql convert(Tag<logs_cmd::Sql>, Matches& s) { return {s.required("statement")}; }

// ---- app ----

runs_cmd::List convert(Tag<runs_cmd::List>, Matches&) { return {}; }

secrets_cmd::List convert(Tag<secrets_cmd::List>, Matches&) { return {}; }
// The pairs field takes all values bound to pairs; stage is false unless the flag is given.
secrets_cmd::Set convert(Tag<secrets_cmd::Set>, Matches& s) { return {s.all("pairs"), s.flag("stage")}; }
secrets_cmd::Unset convert(Tag<secrets_cmd::Unset>, Matches& s) { return {s.required("key"), s.flag("stage")}; }
secrets_cmd::Import convert(Tag<secrets_cmd::Import>, Matches& s) { return {s.flag("stage")}; }

domains_cmd::List convert(Tag<domains_cmd::List>, Matches&) { return {}; }
domains_cmd::Add convert(Tag<domains_cmd::Add>, Matches& s) { return {s.required("host")}; }
domains_cmd::Remove convert(Tag<domains_cmd::Remove>, Matches& s) { return {s.required("host")}; }
domains_cmd::Check convert(Tag<domains_cmd::Check>, Matches& s) { return {s.required("host")}; }

app_cmd::List convert(Tag<app_cmd::List>, Matches&) { return {}; }
app_cmd::Init convert(Tag<app_cmd::Init>, Matches& s) {
    app_cmd::Init i;
    i.name = s.text("name");
    i.image = s.text("image");
    i.port = s.i64("port");
    // Here kind is read with required, while name, image and port use text and i64, which leave
    // their fields empty when the option is absent.
    i.kind = s.required("kind");
    return i;
}
app_cmd::Launch convert(Tag<app_cmd::Launch>, Matches& s) {
    app_cmd::Launch l;
    l.name = s.text("name");
    l.image = s.text("image");
    l.port = s.i64("port");
    l.kind = s.required("kind");
    l.detach = s.flag("detach");
    l.timeout = s.required("timeout");
    return l;
}
app_cmd::Deploy convert(Tag<app_cmd::Deploy>, Matches& s) {
    app_cmd::Deploy d;
    d.image = s.text("image");
    d.detach = s.flag("detach");
    d.timeout = s.required("timeout");
    return d;
}
std::expected<app_cmd::Logs, std::string> convert(Tag<app_cmd::Logs>, Matches& s) {
    // The verb is converted first, and an error from it ends the conversion before any option is
    // read. The options then come from s itself, the logs level, not from its sub-level.
    auto c = optional_verb_of<LogsCommand>(s);
    if (!c) return Err(c.error());
    return app_cmd::Logs{logs_args_from(s), std::move(*c)};
}
app_cmd::Status convert(Tag<app_cmd::Status>, Matches&) { return {}; }
app_cmd::Open convert(Tag<app_cmd::Open>, Matches&) { return {}; }
app_cmd::Scale convert(Tag<app_cmd::Scale>, Matches& s) {
    app_cmd::Scale c;
    c.replicas = s.i64("replicas");
    c.size = s.text("size");
    return c;
}
app_cmd::Sizes convert(Tag<app_cmd::Sizes>, Matches&) { return {}; }
app_cmd::Run convert(Tag<app_cmd::Run>, Matches& s) {
    app_cmd::Run r;
    r.image = s.text("image");
    // The command field collects every value bound to command as a list; image stays empty unless
    // given.
    r.command = s.all("command");
    return r;
}
app_cmd::Destroy convert(Tag<app_cmd::Destroy>, Matches& s) { return {s.flag("yes")}; }
app_cmd::Events convert(Tag<app_cmd::Events>, Matches& s) { return {s.flag("follow")}; }
app_cmd::Doctor convert(Tag<app_cmd::Doctor>, Matches&) { return {}; }
app_cmd::Validate convert(Tag<app_cmd::Validate>, Matches&) { return {}; }
app_cmd::Diff convert(Tag<app_cmd::Diff>, Matches&) { return {}; }
app_cmd::Releases convert(Tag<app_cmd::Releases>, Matches&) { return {}; }
app_cmd::Rollback convert(Tag<app_cmd::Rollback>, Matches& s) { return {s.i64("to")}; }
std::expected<app_cmd::Runs, std::string> convert(Tag<app_cmd::Runs>, Matches& s) {
    // Same shape as logs but without options. An absent verb gives an empty optional, and only a
    // sub-level whose word matches no runs verb fails.
    auto c = optional_verb_of<RunsCommand>(s);
    if (!c) return Err(c.error());
    return app_cmd::Runs{std::move(*c)};
}
std::expected<app_cmd::Secrets, std::string> convert(Tag<app_cmd::Secrets>, Matches& s) {
    auto c = optional_verb_of<SecretsCommand>(s);
    if (!c) return Err(c.error());
    return app_cmd::Secrets{std::move(*c)};
}
std::expected<app_cmd::Domains, std::string> convert(Tag<app_cmd::Domains>, Matches& s) {
    auto c = optional_verb_of<DomainsCommand>(s);
    if (!c) return Err(c.error());
    return app_cmd::Domains{std::move(*c)};
}

// ---- vm, db ----

vm_cmd::List convert(Tag<vm_cmd::List>, Matches&) { return {}; }
vm_cmd::Types convert(Tag<vm_cmd::Types>, Matches&) { return {}; }
vm_cmd::Create convert(Tag<vm_cmd::Create>, Matches& s) {
    vm_cmd::Create c;
    c.name = s.required("name");
    c.type = s.required("type");
    c.image = s.text("image");
    c.volume = s.text("volume");
    c.disk = s.i64("disk");
    // The parse name here is class, which maps to the class_ field.
    c.class_ = s.text("class");
    c.user_data = s.text("user_data");
    c.network = s.text("network");
    c.security_group = s.all("security_group");
    c.stopped = s.flag("stopped");
    c.detach = s.flag("detach");
    // The timeout is read with required even though detach may be set; start and stop below do the
    // same.
    c.timeout = s.required("timeout");
    return c;
}
vm_cmd::Status convert(Tag<vm_cmd::Status>, Matches& s) { return {s.required("name")}; }
vm_cmd::Start convert(Tag<vm_cmd::Start>, Matches& s) {
    vm_cmd::Start c;
    c.name = s.required("name");
    c.detach = s.flag("detach");
    c.timeout = s.required("timeout");
    return c;
}
vm_cmd::Stop convert(Tag<vm_cmd::Stop>, Matches& s) {
    vm_cmd::Stop c;
    c.name = s.required("name");
    c.detach = s.flag("detach");
    c.timeout = s.required("timeout");
    return c;
}
vm_cmd::Console convert(Tag<vm_cmd::Console>, Matches& s) { return {s.required("name")}; }
vm_cmd::Archive convert(Tag<vm_cmd::Archive>, Matches& s) { return {s.required("name")}; }
vm_cmd::Migrate convert(Tag<vm_cmd::Migrate>, Matches& s) {
    vm_cmd::Migrate c;
    c.name = s.required("name");
    c.to = s.required("to");
    c.hydration = s.text("hydration");
    c.yes = s.flag("yes");
    return c;
}
vm_cmd::Destroy convert(Tag<vm_cmd::Destroy>, Matches& s) {
    vm_cmd::Destroy c;
    c.name = s.required("name");
    c.yes = s.flag("yes");
    return c;
}

db_cmd::List convert(Tag<db_cmd::List>, Matches&) { return {}; }
db_cmd::Create convert(Tag<db_cmd::Create>, Matches& s) {
    db_cmd::Create c;
    c.name = s.required("name");
    c.offering = s.required("offering");
    c.plan = s.required("plan");
    c.network = s.text("network");
    c.security_group = s.all("security_group");
    c.topology = s.text("topology");
    c.persistence = s.text("persistence");
    c.fsync = s.text("fsync");
    c.auto_failover = s.flag("auto_failover");
    // Unlike vm create's disk, which is read with i64, this value is read with u64, as is after in
    // failover.
    c.failover_after = s.u64("failover_after");
    c.detach = s.flag("detach");
    return c;
}
db_cmd::Uri convert(Tag<db_cmd::Uri>, Matches& s) { return {s.required("name")}; }
db_cmd::Attach convert(Tag<db_cmd::Attach>, Matches& s) { return {s.required("name")}; }
db_cmd::Failover convert(Tag<db_cmd::Failover>, Matches& s) {
    db_cmd::Failover c;
    c.name = s.required("name");
    c.state = s.required("state");
    c.after = s.u64("after");
    return c;
}
db_cmd::Destroy convert(Tag<db_cmd::Destroy>, Matches& s) {
    db_cmd::Destroy c;
    c.name = s.required("name");
    c.yes = s.flag("yes");
    return c;
}

// ---- groups ----

template <class V>
std::expected<V, std::string> verb_of(Matches& m, std::string_view group) {
    // A group that must have a verb fails when the parse has no sub-level. The group argument only
    // labels the error, e.g. 'auth'.
    if (!m.sub) return mismatch(group);
    // The sub-level's own word picks the alternative, and the converter reads from that sub-level,
    // one step below m.
    return by_word<V>(m.sub_name(), [&](auto tag) { return convert(tag, *m.sub); });
}

template <class V>
std::expected<std::optional<V>, std::string> optional_verb_of(Matches& m) {
    // A missing sub-level means the group was used bare. That is a valid result here, not an
    // error.
    if (!m.sub) return std::nullopt;
    // A mismatch is labelled with the name of m's command when it has one, and with an empty label
    // otherwise.
    auto v = verb_of<V>(m, m.command ? std::string_view(m.command->name) : std::string_view());
    if (!v) return Err(v.error());
    return std::optional<V>(std::move(*v));
}

std::expected<cmd::Auth, std::string> convert(Tag<cmd::Auth>, Matches& g) {
    auto v = verb_of<AuthCommand>(g, "auth");
    if (!v) return Err(v.error());
    return cmd::Auth{std::move(*v)};
}
std::expected<cmd::Meta, std::string> convert(Tag<cmd::Meta>, Matches& g) {
    auto v = verb_of<MetaCommand>(g, "cli");
    if (!v) return Err(v.error());
    return cmd::Meta{std::move(*v)};
}
// This is the shared shape for projects, app, db and vm: it wraps the optional verb in the group
// type and passes errors through.
template <class Group, class V>
std::expected<Group, std::string> optional_group(Matches& g) {
    auto v = optional_verb_of<V>(g);
    if (!v) return Err(v.error());
    return Group{std::move(*v)};
}
std::expected<cmd::Projects, std::string> convert(Tag<cmd::Projects>, Matches& g) {
    return optional_group<cmd::Projects, ProjectsCommand>(g);
}
std::expected<cmd::App, std::string> convert(Tag<cmd::App>, Matches& g) { return optional_group<cmd::App, AppCommand>(g); }
std::expected<cmd::Db, std::string> convert(Tag<cmd::Db>, Matches& g) { return optional_group<cmd::Db, DbCommand>(g); }
std::expected<cmd::Vm, std::string> convert(Tag<cmd::Vm>, Matches& g) { return optional_group<cmd::Vm, VmCommand>(g); }
// The verb is read with required. A nested command variant is only sought for the other groups.
cmd::CredentialHelper convert(Tag<cmd::CredentialHelper>, Matches& g) { return {g.required("verb")}; }

// ---- names ----

template <class... Ts>
std::string word_of(const std::variant<Ts...>& v) {
    // Returns the kWord of whichever alternative the variant currently holds.
    return std::visit([](const auto& c) { return std::string(std::decay_t<decltype(c)>::kWord); }, v);
}

// The word of a verb and, below it, of its sub-verb; a group without a sub-verb is its list.
template <class T>
std::string words_below(const T& verb) {
    // Only logs, runs, secrets and domains have verbs below them; every other type returns just
    // its own word.
    std::string w(T::kWord);
    // Logs with no verb gives just "logs". Runs, secrets and domains fill in their list word
    // instead, so Secrets with no verb gives "secrets.list".
    if constexpr (std::is_same_v<T, app_cmd::Logs>) {
        if (verb.command) w += "." + word_of(*verb.command);
    } else if constexpr (std::is_same_v<T, app_cmd::Runs>) {
        w += "." + (verb.command ? word_of(*verb.command) : std::string(runs_cmd::List::kWord));
    } else if constexpr (std::is_same_v<T, app_cmd::Secrets>) {
        w += "." + (verb.command ? word_of(*verb.command) : std::string(secrets_cmd::List::kWord));
    } else if constexpr (std::is_same_v<T, app_cmd::Domains>) {
        w += "." + (verb.command ? word_of(*verb.command) : std::string(domains_cmd::List::kWord));
    }
    return w;
}

template <class... Ts>
std::string words_below(const std::variant<Ts...>& v) {
    // For a variant argument, partial ordering prefers this overload over the single-type template
    // above. That template then handles the alternative that is active.
    return std::visit([](const auto& c) { return words_below(c); }, v);
}

template <class Group, class ListVerb>
std::string group_name(const Group& g) {
    // App holding Logs with Stats gives "app" + "." + "logs.stats" = "app.logs.stats". App with no
    // verb gives "app.list".
    return std::string(Group::kWord) + "." + (g.command ? words_below(*g.command) : std::string(ListVerb::kWord));
}

}  // namespace

std::expected<Cli, std::string> cli_from_matches(Matches& m) {
    // The global options json, api, project and app are read from the root level before any
    // command is converted.
    Cli cli{m.flag("json"), m.text("api"), m.text("project"), m.text("app"), cmd::CredentialHelper{}};
    // The root must have a sub-level, because a parse without a top-level command cannot become a
    // Cli.
    if (!m.sub) return mismatch(m.command ? m.command->name : "");
    // The top-level word selects the group. That group's converter then descends further through
    // verb_of or optional_verb_of.
    auto c = by_word<Commands>(m.sub_name(), [&](auto tag) { return convert(tag, *m.sub); });
    if (!c) return Err(c.error());
    cli.command = std::move(*c);
    return cli;
}

std::string command_name(const Commands& c) {
    return std::visit(
        [](const auto& g) -> std::string {
            using G = std::decay_t<decltype(g)>;
            // Projects, app, db and vm may lack a verb and fall back to their list word.
            // Credential-helper gives only its own word. Auth and cli hold a non-optional verb
            // variant, giving e.g. "auth.docker".
            if constexpr (std::is_same_v<G, cmd::Projects>) return group_name<G, projects_cmd::List>(g);
            else if constexpr (std::is_same_v<G, cmd::App>) return group_name<G, app_cmd::List>(g);
            else if constexpr (std::is_same_v<G, cmd::Db>) return group_name<G, db_cmd::List>(g);
            else if constexpr (std::is_same_v<G, cmd::Vm>) return group_name<G, vm_cmd::List>(g);
            else if constexpr (std::is_same_v<G, cmd::CredentialHelper>) return std::string(G::kWord);
            else return std::string(G::kWord) + "." + words_below(g.command);
        },
        c);
}

}  // namespace quarn
