// The command table checks itself: every command of the tree, given every option once,
// converts into the type at its own position and is named by its own path.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "args/parse.hpp"
#include "tree.hpp"

namespace quarn {
namespace {

using args::CommandSpec;
using args::ValueType;

std::string value_for(ValueType t, const std::string& id) {
    switch (t) {
        case ValueType::Flag: return "";
        case ValueType::Text: return "v-" + id;
        case ValueType::I64:
        case ValueType::U64:
        case ValueType::USize: return "7";
        case ValueType::Shell: return "bash";
    }
    return "";
}

struct Invocation {
    std::vector<std::string> argv;
    std::vector<std::size_t> positions;  // of each word among its parent's subcommands
    std::string name;                    // the dotted name the path gives
};

// Command lines for `c`: its required arguments filled and each of its options given once,
// split over several lines where options conflict.
void invocations(const CommandSpec& c, std::vector<std::string> words, std::vector<std::size_t> positions,
                 std::vector<Invocation>& out) {
    std::string name;
    for (const auto& w : words) name += (name.empty() ? "" : ".") + w;
    if (c.find_sub("list")) name += ".list";

    auto give = [](std::vector<std::string>& argv, const args::OptSpec& o) {
        argv.push_back(args::long_flag(o) + (o.type == ValueType::Flag ? "" : "=" + value_for(o.type, o.id)));
    };
    std::vector<const args::OptSpec*> left;
    for (const auto& o : c.options)
        if (!o.required) left.push_back(&o);
    do {
        std::vector<std::string> argv = {"--json", "--api=a", "--project=p", "-a", "x"};
        argv.insert(argv.end(), words.begin(), words.end());
        std::set<std::string> given;
        for (const auto& o : c.options)
            if (o.required) {
                given.insert(o.id);
                give(argv, o);
            }
        std::vector<const args::OptSpec*> later;
        for (const auto* o : left) {
            bool clash = false;
            for (const auto& other : c.options)
                if (given.contains(other.id) && (std::ranges::count(o->conflicts, other.id) ||
                                                 std::ranges::count(other.conflicts, o->id)))
                    clash = true;
            if (clash) {
                later.push_back(o);
                continue;
            }
            given.insert(o->id);
            give(argv, *o);
        }
        if (!c.positionals.empty()) argv.push_back("--");
        for (const auto& p : c.positionals) argv.push_back(value_for(p.type, p.id));
        out.push_back({argv, positions, name});
        left = std::move(later);
    } while (!left.empty());
}

void walk(const CommandSpec& c, const std::vector<std::string>& words, const std::vector<std::size_t>& positions,
          std::vector<Invocation>& out) {
    if (!words.empty() && (c.subcommands.empty() || !c.subcommand_required)) invocations(c, words, positions, out);
    for (std::size_t i = 0; i < c.subcommands.size(); ++i) {
        auto w = words;
        w.push_back(c.subcommands[i].name);
        auto p = positions;
        p.push_back(i);
        walk(c.subcommands[i], w, p, out);
    }
}

template <class T>
constexpr bool is_variant = false;
template <class... Ts>
constexpr bool is_variant<std::variant<Ts...>> = true;

template <class... Ts>
void positions_of(const std::variant<Ts...>& v, std::vector<std::size_t>& out);

template <class T>
void positions_below(const T& x, std::vector<std::size_t>& out) {
    if constexpr (requires { x.command; }) {
        using C = std::decay_t<decltype(x.command)>;
        if constexpr (is_variant<C>) {
            positions_of(x.command, out);
        } else if constexpr (requires { x.command.has_value(); }) {
            if constexpr (is_variant<typename C::value_type>)
                if (x.command) positions_of(*x.command, out);
        }
    }
}

template <class... Ts>
void positions_of(const std::variant<Ts...>& v, std::vector<std::size_t>& out) {
    out.push_back(v.index());
    std::visit([&](const auto& x) { positions_below(x, out); }, v);
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Every command, in the tree's declaration order (a bare group and its list verb named once).
const std::vector<std::string> kNames = {
    "auth.login", "auth.logout", "auth.whoami", "auth.docker", "projects.list", "projects.use", "projects.list",
    "app.list", "app.init", "app.launch", "app.deploy", "app.logs", "app.logs.stats", "app.logs.sql",
    "app.status", "app.open", "app.scale", "app.sizes", "app.run", "app.destroy", "app.events", "app.doctor",
    "app.validate", "app.diff", "app.releases", "app.rollback", "app.runs.list",
    "app.secrets.list", "app.secrets.set", "app.secrets.unset", "app.secrets.import",
    "app.domains.list", "app.domains.add", "app.domains.remove", "app.domains.check",
    "db.list", "db.create", "db.uri", "db.attach", "db.failover", "db.destroy",
    "vm.list", "vm.types", "vm.create", "vm.status", "vm.start", "vm.stop", "vm.console", "vm.archive",
    "vm.migrate", "vm.destroy", "cli.skill", "cli.completions", "cli.upgrade", "credential-helper",
};

TEST(CommandTable, EveryCommandConvertsToItsOwnTypeAndName) {
    const CommandSpec tree = build_command_tree();
    std::vector<Invocation> all;
    walk(tree, {}, {}, all);
    std::set<std::string> names;
    std::vector<std::string> in_order;
    for (const auto& inv : all) {
        SCOPED_TRACE(joined(inv.argv));
        auto m = args::parse(tree, inv.argv);
        ASSERT_TRUE(m.has_value()) << m.error().text;
        auto cli = cli_from_matches(*m);
        ASSERT_TRUE(cli.has_value()) << cli.error();
        const std::string name = command_name(cli->command);
        EXPECT_EQ(name, inv.name);
        names.insert(name);
        if (in_order.empty() || in_order.back() != name) in_order.push_back(name);
        std::vector<std::size_t> got;
        positions_of(cli->command, got);
        EXPECT_EQ(got, inv.positions);
        for (const args::Matches* level = &*m; level; level = level->sub.get())
            EXPECT_EQ(level->unread(), std::vector<std::string>{}) << level->command->name;
        EXPECT_TRUE(cli->json);
        EXPECT_EQ(cli->app, "x");
    }
    EXPECT_EQ(names.size(), 54u);
    EXPECT_EQ(in_order, kNames);
}

// A group's about text lists its verbs in an order of its own ("(list | use)"); the list must
// still name exactly the verbs its rows declare, so a verb added to a group shows in its about.
void expect_verb_lists_match(const CommandSpec& c) {
    const std::string about(c.about);
    const auto open = about.find(" (");
    const auto close = about.find(')', open);
    if (!c.subcommands.empty() && open != std::string::npos && close != std::string::npos) {
        std::multiset<std::string> listed;
        std::string rest = about.substr(open + 2, close - open - 2);
        for (std::size_t at = 0;;) {
            const auto bar = rest.find(" | ", at);
            listed.insert(rest.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 3;
        }
        std::multiset<std::string> verbs;
        for (const auto& s : c.subcommands)
            if (!s.hidden) verbs.insert(s.name);
        EXPECT_EQ(listed, verbs) << c.name;
    }
    for (const auto& s : c.subcommands) expect_verb_lists_match(s);
}

TEST(CommandTable, EveryGroupsAboutNamesItsVerbs) {
    const CommandSpec tree = build_command_tree();
    expect_verb_lists_match(tree);
}

// A row fills only the type it was declared for, even when its word picks another.
TEST(CommandTable, ARowBoundToAnotherTypeIsRefused) {
    CommandSpec tree = build_command_tree();
    CommandSpec& app = tree.subcommands[2];
    ASSERT_EQ(app.name, "app");
    auto* destroy = const_cast<CommandSpec*>(app.find_sub("destroy"));
    auto* events = const_cast<CommandSpec*>(app.find_sub("events"));
    ASSERT_TRUE(destroy && events);
    std::swap(destroy->name, events->name);  // "destroy" now names the row of app_cmd::Events
    auto m = args::parse(tree, {"app", "destroy", "--follow"});
    ASSERT_TRUE(m.has_value()) << m.error().text;
    auto cli = cli_from_matches(*m);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error(), "internal: the command tree and its types disagree at 'destroy'");
}

// The deploy command's own parse result, for reading its options the wrong way.
args::Matches& deploy_of(args::Matches& root) { return *root.sub->sub; }

TEST(CommandTableDeathTest, ReadingWhatTheCommandDoesNotDeclareAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void (*read)(args::Matches&);
        const char* why;
    };
    const Case cases[] = {
        {[](args::Matches& m) { (void)deploy_of(m).text("port"); }, "'port' of 'deploy' is not declared"},
        {[](args::Matches& m) { (void)m.text("image"); }, "'image' of 'quarn' is not declared"},
        {[](args::Matches& m) { (void)deploy_of(m).i64("image"); }, "not declared to hold"},
        {[](args::Matches& m) { (void)deploy_of(m).flag("timeout"); }, "not declared to hold"},
        {[](args::Matches& m) { (void)deploy_of(m).required("image"); }, "not declared to hold"},
        {[](args::Matches& m) { (void)deploy_of(m).all("image"); }, "not declared to hold"},
        {[](args::Matches& m) {
             (void)deploy_of(m).text("image");
             (void)deploy_of(m).text("image");
         },
         "'image' of 'deploy' is read twice"},
    };
    const CommandSpec tree = build_command_tree();
    for (const auto& c : cases) {
        auto m = args::parse(tree, {"app", "deploy", "--image", "i"});
        ASSERT_TRUE(m.has_value());
        EXPECT_DEATH(c.read(*m), c.why);
    }
}

}  // namespace
}  // namespace quarn
