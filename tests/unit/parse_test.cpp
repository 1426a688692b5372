// The command-line rules as a table: argv → dotted name (and chosen values) or the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "args/parse.hpp"
#include "tree.hpp"

namespace quarn {
namespace {

// Outcome of one command line: either a converted Cli with its dotted command name, or the
// parser's exit status with the text it would print.
struct Parsed {
    int status = -1;  // -1: a command; else the parse exit status
    std::string name;
    std::string text;  // help / error text
    Cli cli;
};

// Splits on whitespace, with the token '' standing for an empty argument, which a plain split
// could not express.
std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w == "''" ? std::string() : w);
    return out;
}

// Builds a fresh command tree for each call and parses argv. Help and version output also arrive
// through the error branch, with status 0, so text holds them. A parse that succeeds but cannot be
// converted to a Cli fails the test and returns status -1 with no name.
Parsed run(const std::vector<std::string>& argv) {
    auto tree = build_command_tree();
    auto m = args::parse(tree, argv);
    Parsed p;
    if (!m) {
        p.status = m.error().status;
        p.text = m.error().text;
        return p;
    }
    auto cli = cli_from_matches(*m);
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error());
    if (!cli) return p;
    p.name = command_name(cli->command);
    p.cli = std::move(*cli);
    return p;
}

Parsed run(std::string_view line) { return run(split(line)); }

struct NameCase {
    const char* argv;
    const char* name;
};

// A group given without a subcommand resolves to its list command, and credential-helper accepts
// any action word. Globals like --json may come before or after the command. After 'app run',
// everything from the first positional on belongs to the command being run.
TEST(ParseTree, DottedNames) {
    const NameCase cases[] = {
        {"projects", "projects.list"},
        {"app", "app.list"},
        {"app runs", "app.runs.list"},
        {"app runs list", "app.runs.list"},
        {"app secrets", "app.secrets.list"},
        {"app secrets set A=1", "app.secrets.set"},
        {"app domains", "app.domains.list"},
        {"app domains check x.io", "app.domains.check"},
        {"db", "db.list"},
        {"vm", "vm.list"},
        {"app logs", "app.logs"},
        {"app logs stats", "app.logs.stats"},
        {"app logs sql SELECT", "app.logs.sql"},
        {"credential-helper get", "credential-helper"},
        {"credential-helper frobnicate", "credential-helper"},
        {"auth whoami", "auth.whoami"},
        {"cli completions bash", "cli.completions"},
        {"cli upgrade --version 1.2.3", "cli.upgrade"},
        {"vm create w --type small", "vm.create"},
        {"db failover pg1 maybe", "db.failover"},
        {"--json projects list", "projects.list"},
        {"projects list --json", "projects.list"},
        {"app run ls -la --json", "app.run"},
        {"app logs --platform --node edge", "app.logs"},
        {"app logs --schema stats", "app.logs.stats"},
        {"app scale --replicas=-1", "app.scale"},
    };
    for (const auto& c : cases) {
        auto p = run(c.argv);
        EXPECT_EQ(p.status, -1) << c.argv << "\n" << p.text;
        EXPECT_EQ(p.name, c.name) << c.argv;
    }
}

struct ExitCase {
    const char* argv;
    int status;
};

// Status 2 is a usage error, and 0 is a help or version request, which ends the parse without a
// command. -V works only at the root, an option given twice is refused even under its long and
// short names, and flags take no '=' value. A value starting with '-' must be attached with '=',
// and after '--' a subcommand name is no longer one.
TEST(ParseTree, ExitsWithoutCommand) {
    const ExitCase cases[] = {
        {"", 2},                                      // bare root: help on stderr
        {"--json", 2},                                // missing subcommand
        {"auth", 2},
        {"cli", 2},
        {"auth --json", 2},
        {"help", 2},
        {"auth help", 2},
        {"auth -V", 2},
        {"-V", 0},
        {"--version", 0},
        {"--help", 0},
        {"--json --help", 0},
        {"app deploy -h", 0},
        {"credential-helper", 2},
        {"cli completions Bash", 2},
        {"app scale --replicas -1", 2},               // value beginning with "-" must be attached
        {"app scale --replicas 1.5", 2},
        {"app scale --replicas 0x10", 2},
        {"app scale --replicas 9223372036854775808", 2},
        {"app rollback --to +3", 2},
        {"app logs -f --no-follow", 2},
        {"app logs --no-follow -f", 2},
        {"app logs --platform --all", 2},
        {"app logs --instance 2 --platform", 2},
        {"app logs stats --schema", 2},
        {"app logs stats --follow", 2},
        {"app logs --buckets 3", 2},
        {"app logs stats --buckets -1", 2},
        {"app logs sql", 2},
        {"app runs show", 2},
        {"app status extra", 2},
        {"app domains add", 2},
        {"app secrets set", 2},
        {"vm create web1", 2},
        {"vm migrate web1", 2},
        {"vm create w --type s --volume v --image i", 2},
        {"vm create w --type s --image i --volume v", 2},
        {"db create pg1 --failover-after -5", 2},
        {"db failover pg1 on off", 2},
        {"--json projects list --json", 2},          // once at the root, again below it
        {"-a x app status --app y", 2},
        {"app deploy --detach --detach", 2},
        {"app deploy --detach=yes", 2},
        {"app status -V", 2},
        {"projects use", 2},
        {"app logs -- stats", 2},
    };
    for (const auto& c : cases) {
        auto p = run(c.argv);
        EXPECT_EQ(p.status, c.status) << "argv: " << c.argv << "\n" << p.text;
    }
}

TEST(ParseTree, ValuesReachTheirFields) {
    {
        // The global -a works both before the command and after it.
        auto p = run("-a web app status");
        auto q = run("app status -a web");
        ASSERT_EQ(p.status, -1);
        EXPECT_EQ(p.cli.app, "web");
        EXPECT_EQ(q.cli.app, "web");
    }
    {
        // An empty value, given separately or after '=', yields a present empty string, which
        // differs from an absent option.
        auto p = run(std::vector<std::string>{"--api", "", "projects"});
        ASSERT_EQ(p.status, -1);
        EXPECT_EQ(p.cli.api, std::optional<std::string>(""));
        auto q = run(std::vector<std::string>{"--api=", "projects"});
        EXPECT_EQ(q.cli.api, std::optional<std::string>(""));
    }
    {
        // '--' ends run's own options, and the rest is the command. Without it, the first word
        // starts the command, and later words such as --json or a second '--' are kept verbatim
        // instead of being read as globals. An option run does not know, like --verbose, also
        // starts the command.
        auto p = run("app run --image ref -- rake db:migrate");
        auto& r = std::get<app_cmd::Run>(*std::get<cmd::App>(p.cli.command).command);
        EXPECT_EQ(r.image, "ref");
        EXPECT_EQ(r.command, (std::vector<std::string>{"rake", "db:migrate"}));
        auto q = run("app run -- ls -la");
        auto& r2 = std::get<app_cmd::Run>(*std::get<cmd::App>(q.cli.command).command);
        EXPECT_EQ(r2.command, (std::vector<std::string>{"ls", "-la"}));
        auto s = run("app run ls --json -- x");
        auto& r3 = std::get<app_cmd::Run>(*std::get<cmd::App>(s.cli.command).command);
        EXPECT_EQ(r3.command, (std::vector<std::string>{"ls", "--json", "--", "x"}));
        EXPECT_FALSE(s.cli.json);
        auto t = run("app run --verbose x");
        auto& r4 = std::get<app_cmd::Run>(*std::get<cmd::App>(t.cli.command).command);
        EXPECT_EQ(r4.command, (std::vector<std::string>{"--verbose", "x"}));
        auto u = run("app run");
        EXPECT_TRUE(std::get<app_cmd::Run>(*std::get<cmd::App>(u.cli.command).command).command.empty());
    }
    {
        // --stage may sit among the pairs, and a pair with an empty value such as 'B=' is kept as
        // given.
        auto p = run("app secrets set A=1 --stage B=");
        auto& s = std::get<app_cmd::Secrets>(*std::get<cmd::App>(p.cli.command).command);
        auto& set = std::get<secrets_cmd::Set>(*s.command);
        EXPECT_EQ(set.pairs, (std::vector<std::string>{"A=1", "B="}));
        EXPECT_TRUE(set.stage);
    }
    {
        // Options of logs given before or after the stats subcommand land in the same parent args;
        // limit defaults to 200 and stats buckets to 60.
        auto p = run("app logs stats --since 6h --level error+");
        auto q = run("app logs --since 6h --level error+ stats");
        for (auto* x : {&p, &q}) {
            auto& l = std::get<app_cmd::Logs>(*std::get<cmd::App>(x->cli.command).command);
            EXPECT_EQ(l.args.since, "6h");
            EXPECT_EQ(l.args.level, "error+");
            EXPECT_EQ(l.args.limit, 200);
            EXPECT_EQ(std::get<logs_cmd::Stats>(*l.command).buckets, 60u);
        }
        // A negative limit is accepted when attached with '=', and with no subcommand the logs
        // command field stays empty.
        auto r = run("app logs --limit=-5 -q timeout");
        auto& l = std::get<app_cmd::Logs>(*std::get<cmd::App>(r.cli.command).command);
        EXPECT_EQ(l.args.limit, -5);
        EXPECT_EQ(l.args.q, "timeout");
        EXPECT_FALSE(l.command.has_value());
    }
    {
        // A repeated --security-group collects its values in order, unset optional settings stay
        // empty, and timeout defaults to '5m'.
        auto p = run("vm create web1 --type small --security-group a --security-group b");
        auto& c = std::get<vm_cmd::Create>(*std::get<cmd::Vm>(p.cli.command).command);
        EXPECT_EQ(c.type, "small");
        EXPECT_EQ(c.security_group, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(c.timeout, "5m");
        EXPECT_FALSE(c.image || c.volume || c.disk || c.stopped || c.detach);
    }
    {
        auto p = run("db create pg1");
        auto& c = std::get<db_cmd::Create>(*std::get<cmd::Db>(p.cli.command).command);
        EXPECT_EQ(c.offering, "postgres");
        EXPECT_EQ(c.plan, "dev");
        EXPECT_FALSE(c.failover_after.has_value());
        // --after accepts the full unsigned 64-bit range.
        auto q = run("db failover pg1 on --after 18446744073709551615");
        auto& f = std::get<db_cmd::Failover>(*std::get<cmd::Db>(q.cli.command).command);
        EXPECT_EQ(f.after, 18446744073709551615ull);
    }
    {
        auto p = run("auth docker");
        EXPECT_EQ(std::get<auth_cmd::Docker>(std::get<cmd::Auth>(p.cli.command).command).registry, kRegistryHost);
        auto q = run("app init");
        auto& i = std::get<app_cmd::Init>(*std::get<cmd::App>(q.cli.command).command);
        EXPECT_EQ(i.kind, "web");
        EXPECT_FALSE(i.name || i.image || i.port);
    }
}

TEST(ParseTree, DashValuesGetATip) {
    // The error text suggests the attached form for an option value and '--' for a positional that
    // starts with '-'.
    EXPECT_NE(run("app scale --replicas -1").text.find("use '--replicas=-1'"), std::string::npos);
    EXPECT_NE(run("projects use -demo").text.find("use '-- -demo'"), std::string::npos);
    auto ok = run("projects use -- -demo");
    ASSERT_EQ(ok.status, -1);
    EXPECT_EQ(std::get<projects_cmd::Use>(*std::get<cmd::Projects>(ok.cli.command).command).project, "-demo");
}

TEST(ParseTree, InvalidUtf8IsAUsageError) {
    // An argument that is not valid UTF-8 ends the parse with status 2.
    auto p = run(std::vector<std::string>{"projects", "use", "\xff"});
    EXPECT_EQ(p.status, 2);
}

TEST(ParseTree, HelpTexts) {
    auto root = run("--help");
    EXPECT_NE(root.text.find("The quarn CLI — deploy apps and operate the fleet"), std::string::npos);
    // credential-helper is left out of the root help.
    EXPECT_EQ(root.text.find("credential-helper"), std::string::npos);
    auto version = run("-V");
    EXPECT_EQ(version.text, "quarn 0.2.4\n");

    auto short_help = run("db failover -h");
    auto long_help = run("db failover --help");
    // -h prints only the short help, while --help adds the long text after a blank line.
    EXPECT_EQ(short_help.text.find("nothing has to be rebuilt"), std::string::npos);
    EXPECT_NE(long_help.text.find("for a running database.\n\nThe only ordered setting"), std::string::npos);

    // Headings of app logs in order of first use, with the root's globals under Options.
    auto logs = run("app logs --help").text;
    // Finds where each heading starts. All must be present and in ascending order, and --json, a
    // root global, must come before Output:, which places it under Options.
    std::vector<std::size_t> at;
    for (auto h : {"\nOptions:\n", "\nOutput:\n", "\nTime:\n", "\nMatch:\n", "\nScope:\n", "\nVolume:\n"})
        at.push_back(logs.find(h));
    for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_LT(logs.find("--json"), at[1]);
    EXPECT_NE(logs.find("[default: 200]"), std::string::npos);

    auto stats = run("app logs stats --help").text;
    EXPECT_NE(stats.find("\nTime:\n"), std::string::npos);
    // Six leading spaces mark an option line with no short form. The stats help lists --utc but
    // not --no-follow or --schema, which belong to logs alone.
    EXPECT_EQ(stats.find("\n      --no-follow"), std::string::npos);
    EXPECT_EQ(stats.find("\n      --schema"), std::string::npos);
    EXPECT_NE(stats.find("\n      --utc"), std::string::npos);
}

}  // namespace
}  // namespace quarn
