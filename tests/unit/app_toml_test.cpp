/*
 * Tests reading, writing and loading of the app's TOML file through parse_app_toml,
 * serialize_app_toml and load_app_toml. Parsing tests build the expected AppToml by changing a
 * baseline that has only app set, so each case lists just what differs from the defaults. Failure
 * tests check the last line of each report, then the full report with its location, source line
 * and carets. Writing tests check the exact text and that parsing it gives back the same document.
 * Load tests run in a fresh temporary working directory, because load_app_toml reads app.toml from
 * the current directory.
 */
#include "app_toml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

// Leaves every other member at its default. A parsed document that sets only app must compare
// equal to this value.
AppToml named(std::string app) {
    AppToml doc;
    doc.app = std::move(app);
    return doc;
}

// The last line of a report: the message itself.
std::string message_of(const std::string& report) {
    std::string text = report;
    // Drops the trailing newline first, or rfind would find that newline and return an empty
    // string. Example: "x\n  |\nmsg\n" becomes "x\n  |\nmsg", the last newline is at 5, and "msg"
    // is returned. A report with no location, such as "missing field `app`\n", has no inner
    // newline, so the whole trimmed text is returned.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The defaults are kind "web", project unset, no env entries and spa false. The final comparison
// shows they match a value-built AppToml apart from app.
TEST(AppTomlRead, OnlyAppGivesEveryDefault) {
    const auto doc = parse_app_toml("app = \"shop\"\n");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->app, "shop");
    EXPECT_EQ(doc->kind, "web");
    EXPECT_FALSE(doc->project);
    EXPECT_TRUE(doc->env.empty());
    EXPECT_FALSE(doc->static_.spa);
    EXPECT_EQ(*doc, named("shop"));
}

// Each case's expect lambda edits a named("a") baseline into the wanted document, so every text
// must also set app = "a" or override it.
TEST(AppTomlRead, ValuesInEveryWrittenForm) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(AppToml&)> expect;
    };
    const Case cases[] = {
        {"sections",
         "app = \"a\"\nproject = \"p\"\nkind = \"cron\"\n[deploy]\nimage = \"img:1\"\n[http]\nport = 8080\n"
         "[http.checks]\npath = \"/h\"\ninterval = \"10s\"\ntimeout = \"2s\"\n[env]\nB = \"2\"\nA = \"1\"\n"
         "\"a b\" = \"3\"\n[scale]\nreplicas = 3\nsize = \"small-1\"\n[network]\nnetwork = \"n\"\n"
         "security_groups = [\"g1\", \"g2\"]\n[cron]\nschedule = \"* * * * *\"\ncommand = [\"run\"]\n"
         "[static]\ndir = \"dist\"\nspa = true\nnot_found = \"404.html\"\nimmutable = []\n",
         [](AppToml& d) {
             d.project = "p";
             d.kind = "cron";
             d.deploy.image = "img:1";
             d.http.port = 8080;
             d.http.checks = {"/h", "10s", "2s"};
             // env is written in the text in the order B, A, "a b" and compared against a
             // container listed as A, B, "a b", so written order does not matter.
             d.env = {{"A", "1"}, {"B", "2"}, {"a b", "3"}};
             d.scale = {3, "small-1"};
             d.network = {"n", std::vector<std::string>{"g1", "g2"}};
             d.cron = {"* * * * *", std::vector<std::string>{"run"}};
             // An empty immutable list is a set value. It is written back as "immutable = []" and
             // is not the same as leaving the list unset.
             d.static_ = {"dist", true, "404.html", std::vector<std::string>{}};
         }},
        {"dotted keys at the root",
         "app = \"a\"\nhttp.port = 80\nhttp.checks.path = \"/\"\nstatic.spa = true\n",
         [](AppToml& d) {
             d.http.port = 80;
             d.http.checks.path = "/";
             d.static_.spa = true;
         }},
        {"inline tables",
         "app = \"a\"\nhttp = { port = 1, checks = { timeout = \"1m\" } }\nenv = { X = \"y\" }\n",
         [](AppToml& d) {
             d.http.port = 1;
             d.http.checks.timeout = "1m";
             d.env = {{"X", "y"}};
         }},
        {"unknown keys and sections of any type",
         "App = 1\napp = \"a\"\nextra = [1, {x = 2}]\n[deploy]\nImage = \"x\"\n[scale]\nreplica = \"three\"\n"
         "[other]\nport = \"x\"\n[[list]]\nq = 1\n",
         [](AppToml&) {}},
        {"values taken as written",
         "app = \" a \"\nkind = \"\"\nproject = \"\"\n[http]\nport = -1\n[scale]\nreplicas = 0\n",
         [](AppToml& d) {
             // Values are kept exactly as written. Spaces around app are not trimmed, an empty
             // kind is not replaced by "web", and a negative port and zero replicas are accepted.
             d.app = " a ";
             d.kind = "";
             d.project = "";
             d.http.port = -1;
             d.scale.replicas = 0;
         }},
        {"a capitalised kind stays as written", "app = \"a\"\nkind = \"Static\"\n",
         [](AppToml& d) { d.kind = "Static"; }},
        {"checks before its parent section",
         "app = \"a\"\n[http.checks]\npath = \"/x\"\n[http]\nport = 9\n",
         [](AppToml& d) {
             // The [http.checks] header may come before [http]. Both tables still fill the same
             // http member, with no duplicate-key error.
             d.http.port = 9;
             d.http.checks.path = "/x";
         }},
        {"byte order mark and CRLF", "\xEF\xBB\xBF" "app = \"a\"\r\n[scale]\r\nreplicas = 2\r\n",
         [](AppToml& d) { d.scale.replicas = 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse_app_toml(c.text);
        ASSERT_TRUE(doc) << doc.error();
        // The expected document is built again for every case, so edits made by one lambda never
        // carry into the next.
        AppToml want = named("a");
        c.expect(want);
        EXPECT_EQ(*doc, want);
    }
}

TEST(AppTomlRead, FailureMessages) {
    // Each pair holds a document and the last line of its report. Whole integer floats such as 2.0
    // are still refused where a string or i64 is expected, and duplicates name both the key and
    // its table.
    const std::pair<std::string, std::string> cases[] = {
        {"", "missing field `app`"},
        {"App = \"x\"\n", "missing field `app`"},
        {"[deploy]\nimage = \"x\"\n", "missing field `app`"},
        {"app = 1\n", "invalid type: integer `1`, expected a string"},
        {"app = \"a\"\nproject = true\n", "invalid type: boolean `true`, expected a string"},
        {"app = \"a\"\nkind = 1.5\n", "invalid type: floating point `1.5`, expected a string"},
        {"app = \"a\"\nkind = 2.0\n", "invalid type: floating point `2.0`, expected a string"},
        {"app = \"a\"\nkind = 1979-05-27\n", "invalid type: datetime `1979-05-27`, expected a string"},
        {"app = [\"a\"]\n", "invalid type: sequence, expected a string"},
        {"[app]\n", "invalid type: map, expected a string"},
        {"app = \"a\"\n[env]\nX = 1\n", "invalid type: integer `1`, expected a string"},
        {"app = \"a\"\n[env]\nX = { y = \"z\" }\n", "invalid type: map, expected a string"},
        {"app = \"a\"\nenv = \"x\"\n", "invalid type: string \"x\", expected a map"},
        {"app = \"a\"\n[http]\nport = \"8080\"\n", "invalid type: string \"8080\", expected i64"},
        {"app = \"a\"\n[scale]\nreplicas = 1.0\n", "invalid type: floating point `1.0`, expected i64"},
        {"app = \"a\"\n[static]\nspa = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
        {"app = \"a\"\n[cron]\ncommand = \"run\"\n", "invalid type: string \"run\", expected a sequence"},
        {"app = \"a\"\n[cron]\ncommand = [\"run\", 2]\n", "invalid type: integer `2`, expected a string"},
        {"app = \"a\"\nhttp = 5\n", "invalid type: integer `5`, expected struct HttpTable"},
        {"app = \"a\"\ndeploy = []\n", "invalid type: sequence, expected struct DeployTable"},
        {"app = \"a\"\n[http]\nchecks = 1\n", "invalid type: integer `1`, expected struct HttpChecks"},
        {"app = \"a\"\nscale = \"s\"\n", "invalid type: string \"s\", expected struct ScaleTable"},
        {"app = \"a\"\nnetwork = 0\n", "invalid type: integer `0`, expected struct NetworkTable"},
        {"app = \"a\"\n[[cron]]\n", "invalid type: sequence, expected struct CronTable"},
        {"app = \"a\"\nstatic = false\n", "invalid type: boolean `false`, expected struct StaticTable"},
        {"app = \"a\"\n[network]\nsecurity_groups = \"g\"\n", "invalid type: string \"g\", expected a sequence"},
        {"app = \"a\"\nkind = \"q\\\"\\\\\\n\\u0001\"\nproject = 1\n", "invalid type: integer `1`, expected a string"},
        {"app = \"a\"\nproject = \"q\\\"\\\\\\n\\u0001é\"\n[http]\nport = \"q\\\"\\\\\\n\\u0001é\"\n",
         "invalid type: string \"q\\\"\\\\\\n\\u0001é\", expected i64"},
        // Document order decides which failure is reported, not the sorted order of the keys.
        {"zeta = 1\n[static]\nspa = 1\n[deploy]\nimage = 2\n", "invalid type: integer `1`, expected a boolean"},
        {"kind = 1\napp = 2\n", "invalid type: integer `1`, expected a string"},
        // A missing app is reported only when every value converted.
        {"[http]\nport = \"x\"\n", "invalid type: string \"x\", expected i64"},
        {"app = \"a\"\napp = \"b\"\n", "duplicate key `app` in document root"},
        {"app = \"a\"\n[http]\nport = 1\nport = 2\n", "duplicate key `port` in table `http`"},
        {"app = \"a\"\n[http]\n[http]\n", "duplicate key `http` in document root"},
        {"app = \"a\"\n[http.checks]\n[http.checks]\n", "duplicate key `checks` in table `http`"},
        {"app = \"a\"\nhttp.port = 1\nhttp.port = 2\n", "duplicate key `port` in table `http`"},
        {"app = \"a\"\napp.x = 1\n", "duplicate key `app` in document root"},
        {"app = \"a\"\nx = 1\n[x.y] # c\n", "duplicate key `x` in document root"},
        {"app = \"a\"\n[x]\n[[x]]\n", "duplicate key `x` in document root"},
        {"app = \"a\"\n[env]\n\"a.b\" = \"1\"\n'a.b' = \"2\"\n", "duplicate key `a.b` in table `env`"},
        {"app = \"a\"\n[[srv]]\nx = 1\n[[srv]]\nx = 2\nx = 3\n", "duplicate key `x` in table `srv`"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto doc = parse_app_toml(text);
        ASSERT_FALSE(doc);
        // Only the last line is compared; the full report is streamed on failure to help diagnose
        // a mismatch.
        EXPECT_EQ(message_of(doc.error()), want) << doc.error();
        // Every report ends in a newline, including the bare missing-field report that has no
        // location lines.
        EXPECT_EQ(doc.error().back(), '\n');
    }
}

TEST(AppTomlRead, ReportLayout) {
    const std::pair<std::string, std::string> cases[] = {
        // Carets under the whole quoted value.
        {"app = \"a\"\n[http]\nport = \"8080\"\n",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | port = \"8080\"\n"
         "  |        ^^^^^^\n"
         "invalid type: string \"8080\", expected i64\n"},
        // Columns count characters, carets count bytes.
        {"app = \"a\"\n[http]\nport = \"é\"\n",
         "TOML parse error at line 3, column 8\n"
         "  |\n"
         "3 | port = \"é\"\n"
         "  |        ^^^^\n"
         "invalid type: string \"é\", expected i64\n"},
        {"app = \"a\"\nenv = { \"é\" = 1 }\n",
         "TOML parse error at line 2, column 15\n"
         "  |\n"
         "2 | env = { \"é\" = 1 }\n"
         "  |               ^\n"
         "invalid type: integer `1`, expected a string\n"},
        {"app = \"ü\" x\n",
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | app = \"ü\" x\n"
         "  |           ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
        // A multi-line value is marked to the end of its first line only.
        {"app = \"a\"\n[cron]\ncommand = [\n  \"x\",\n  2,\n]\n",
         "TOML parse error at line 5, column 3\n"
         "  |\n"
         "5 |   2,\n"
         "  |   ^\n"
         "invalid type: integer `2`, expected a string\n"},
        {"app = \"a\"\n[network]\nsecurity_groups = { a = 1,\n",
         // At the end of the line: still one caret.
         "TOML parse error at line 3, column 27\n"
         "  |\n"
         "3 | security_groups = { a = 1,\n"
         "  |                           ^\n"
         "Error while parsing inline table: expected key or closing '}', saw '\\n'\n"},
        {"app = \"a\"\n[static]\nspa = [\n  true,\n]\n",
         "TOML parse error at line 3, column 7\n"
         "  |\n"
         "3 | spa = [\n"
         "  |       ^\n"
         "invalid type: sequence, expected a boolean\n"},
        {"[app]\nx = 1\n",
         "TOML parse error at line 1, column 1\n"
         "  |\n"
         "1 | [app]\n"
         "  | ^^^^^\n"
         "invalid type: map, expected a string\n"},
        {"app = \"a\"\n\n\n\n\n\n\n\n\n\n[http]\nport = 1\nport = 2\n",
         "TOML parse error at line 13, column 1\n"
         "   |\n"
         "13 | port = 2\n"
         "   | ^^^^\n"
         "duplicate key `port` in table `http`\n"},
        {"app = \"a\"\n  [ \"hé\" ]\n[\"hé\"]\n",
         "TOML parse error at line 3, column 2\n"
         "  |\n"
         "3 | [\"hé\"]\n"
         "  |  ^^^^^\n"
         "duplicate key `hé` in document root\n"},
        {"", "missing field `app`\n"},
    };
    // The whole report is compared here, not only its last line.
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto doc = parse_app_toml(text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), want);
    }
}

// The env keys include an empty key, a key with a dash and one with a space, so both the bare and
// quoted key forms and the key ordering are exercised.
AppToml full_document() {
    AppToml d = named("shop");
    d.project = "main";
    d.kind = "web";
    d.deploy.image = "registry.example/shop:1";
    d.http.port = 8080;
    d.http.checks = {"/healthz", "10s", "2s"};
    d.env = {{"Z_LAST", "z"}, {"A-1", "a"}, {"has space", "s"}, {"", "empty"}};
    d.scale = {2, "small-1"};
    d.network = {"net-1", std::vector<std::string>{"web", "db"}};
    d.cron = {"0 * * * *", std::vector<std::string>{"run"}};
    d.static_ = {"dist", true, "404.html", std::vector<std::string>{}};
    return d;
}

// Root keys come first, and each table is preceded by a blank line. env keys come out in byte
// order: "" < "A-1" < "Z_LAST" < "has space", with upper case before lower case. Only "" and "has
// space" are quoted. Here the two-element list is spread one item per line with a four-space
// indent and a trailing comma, the one-element list stays inline, and the empty list is written as
// [].
TEST(AppTomlWrite, FullDocumentLayout) {
    const auto text = serialize_app_toml(full_document());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "app = \"shop\"\n"
              "project = \"main\"\n"
              "kind = \"web\"\n"
              "\n[deploy]\n"
              "image = \"registry.example/shop:1\"\n"
              "\n[http]\n"
              "port = 8080\n"
              "\n[http.checks]\n"
              "path = \"/healthz\"\n"
              "interval = \"10s\"\n"
              "timeout = \"2s\"\n"
              "\n[env]\n"
              "\"\" = \"empty\"\n"
              "A-1 = \"a\"\n"
              "Z_LAST = \"z\"\n"
              "\"has space\" = \"s\"\n"
              "\n[scale]\n"
              "replicas = 2\n"
              "size = \"small-1\"\n"
              "\n[network]\n"
              "network = \"net-1\"\n"
              "security_groups = [\n"
              "    \"web\",\n"
              "    \"db\",\n"
              "]\n"
              "\n[cron]\n"
              "schedule = \"0 * * * *\"\n"
              "command = [\"run\"]\n"
              "\n[static]\n"
              "dir = \"dist\"\n"
              "spa = true\n"
              "not_found = \"404.html\"\n"
              "immutable = []\n");
}

// With nothing set, project and the [http] header are left out, but [http.checks] and the other
// headers are still written. app is written even when empty, and kind and spa are written at their
// defaults.
TEST(AppTomlWrite, EmptyDocumentKeepsEveryHeaderButHttp) {
    const auto text = serialize_app_toml(AppToml{});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "app = \"\"\n"
              "kind = \"web\"\n"
              "\n[deploy]\n"
              "\n[http.checks]\n"
              "\n[env]\n"
              "\n[scale]\n"
              "\n[network]\n"
              "\n[cron]\n"
              "\n[static]\n"
              "spa = false\n");
}

// Once a port is set, the [http] header and the port come before [http.checks].
TEST(AppTomlWrite, InitDocument) {
    AppToml d = named("shop");
    d.deploy.image = "nginx";
    d.http.port = 8080;
    d.scale.replicas = 1;
    const auto text = serialize_app_toml(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "app = \"shop\"\nkind = \"web\"\n\n[deploy]\nimage = \"nginx\"\n\n[http]\nport = 8080\n\n"
              "[http.checks]\n\n[env]\n\n[scale]\nreplicas = 1\n\n[network]\n\n[cron]\n\n[static]\nspa = false\n");
}

TEST(AppTomlWrite, EscapesStrings) {
    AppToml d = named("a\"b\\c\n\t\x01\x7f" "é");
    const auto text = serialize_app_toml(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, text->find('\n') + 1), "app = \"a\\\"b\\\\c\\n\\t\\u0001\\u007Fé\"\n");
}

// A value or key that is not valid UTF-8 makes writing fail. "\xc3" is a lead byte with its
// continuation byte missing.
TEST(AppTomlWrite, RejectsInvalidUtf8) {
    AppToml d = named("ok");
    d.env["K"] = "\xff";
    EXPECT_FALSE(serialize_app_toml(d));
    d.env = {{"\xc3", "v"}};
    EXPECT_FALSE(serialize_app_toml(d));
}

// Each document must survive writing and parsing unchanged. The cases cover all defaults, the full
// document, the int64 extremes, CR LF, multi-byte text, control bytes, text with quotes, env keys
// with dots, quotes and tabs, an empty list as opposed to an unset one, and a list holding an
// empty string.
TEST(AppTomlWrite, RoundTripKeepsEveryValue) {
    std::vector<AppToml> docs;
    docs.push_back(AppToml{});
    docs.push_back(full_document());
    {
        AppToml d = named("\"quoted\" \\ back\\slash\r\nline\u00e9\u4e2d\U0001F600 \x1f\x7f");
        d.project = "";
        d.kind = "";
        d.http.port = std::numeric_limits<std::int64_t>::min();
        d.scale.replicas = std::numeric_limits<std::int64_t>::max();
        d.http.checks.path = "'single' \"\"\" triple";
        d.env = {{"ключ", "значение"}, {"a.b", "dot"}, {"\"q\"", "\\"}, {"tab\tkey", "\t"}};
        d.network.security_groups = std::vector<std::string>{};
        d.cron.command = std::vector<std::string>{"sh", "-c", "echo \"hi\"\n"};
        d.static_.immutable = std::vector<std::string>{""};
        docs.push_back(d);
    }
    {
        AppToml d = named("x");
        d.http.checks.interval = "5m";  // checks without a port: no [http] header
        d.static_.spa = true;
        docs.push_back(d);
    }
    for (const auto& d : docs) {
        const auto text = serialize_app_toml(d);
        ASSERT_TRUE(text) << text.error();
        SCOPED_TRACE(*text);
        const auto back = parse_app_toml(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, d);
    }
}

// Runs each case in a fresh temporary directory as the working directory.
class AppTomlLoad : public ::testing::Test {
protected:
    // The previous working directory is saved before switching, so TearDown can return to it.
    void SetUp() override {
        dir_ = make_temp_dir("quarn-app-toml");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // The old directory is restored before the temporary one is removed, so later tests do not
        // run inside a deleted directory.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& path, std::string_view bytes) {
        // O_TRUNC lets a test rewrite app.toml with shorter content without leftover bytes. A
        // failed ASSERT here leaves only this helper; the calling test keeps running.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::filesystem::path dir_, old_;
};

// The five setups are: no file, a directory named app.toml, a FIFO, a file that is not UTF-8, and
// a file whose name differs only in case. Every one must give the same NotFound error and message.
TEST_F(AppTomlLoad, UnreadableFileIsNotFound) {
    const std::string not_found = "no app.toml in the current directory (run `quarn app init`)";
    const std::vector<std::function<void()>> setups = {
        [] {},
        [] { std::filesystem::create_directory("app.toml"); },
        [] { ASSERT_EQ(::mkfifo("app.toml", 0600), 0); },  // never waited on
        [this] { write("app.toml", "app = \"\xff\"\n"); },
        [this] {
            write("App.toml", "app = \"a\"\n");
            std::filesystem::create_directory("sub");
            write("sub/x", "");
        },
    };
    for (std::size_t i = 0; i < setups.size(); ++i) {
        SCOPED_TRACE(i);
        // Each setup starts in the temporary directory with all its entries removed, so no file
        // from an earlier setup can satisfy the load.
        std::filesystem::current_path(dir_);
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry);
        setups[i]();
        const auto doc = load_app_toml();
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().kind, ErrorKind::NotFound);
        EXPECT_EQ(doc.error().message, not_found);
    }
    // Run from a subdirectory, the app's file is not found either.
    write("app.toml", "app = \"a\"\n");
    // The last setup created "sub", so the load runs one level below app.toml. The file there is
    // not found, which shows the parent directory is not searched.
    std::filesystem::current_path(dir_ / "sub");
    const auto doc = load_app_toml();
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, ErrorKind::NotFound);
}

// Each call reads the file again, so the rewritten content is seen. A parse failure becomes a
// Usage error whose message is "invalid app.toml: " followed by the full parse report.
TEST_F(AppTomlLoad, ReadsAfreshAndPrefixesReports) {
    write("app.toml", "app = \"one\"\n");
    auto doc = load_app_toml();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->app, "one");

    write("app.toml", "app = \"a\"\n[http]\nport = \"8080\"\n");
    doc = load_app_toml();
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, ErrorKind::Usage);
    EXPECT_EQ(doc.error().message, "invalid app.toml: " + parse_app_toml("app = \"a\"\n[http]\nport = \"8080\"\n").error());

    write("app.toml", "");
    doc = load_app_toml();
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, ErrorKind::Usage);
    EXPECT_EQ(doc.error().message, "invalid app.toml: missing field `app`\n");
}

// Every invalid document of the toml-test suite is refused; the ones that are not UTF-8 read as no file.
TEST_F(AppTomlLoad, RefusesTheSuitesInvalidDocuments) {
    // QUARN_SOURCE_DIR must be defined at build time. The suite's invalid cases are read from the
    // source tree.
    const std::filesystem::path suite = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/toml-test/invalid";
    std::size_t refused = 0, not_utf8 = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(suite)) {
        if (entry.path().extension() != ".toml") continue;
        const auto text = read_file(entry.path().string());
        ASSERT_TRUE(text) << entry.path();
        SCOPED_TRACE(entry.path().string());
        // Give every case its app, so that it is refused for its TOML and not for a missing key.
        const auto doc = parse_app_toml("app = \"x\"\n" + *text);
        EXPECT_FALSE(doc);
        // The error is inspected only when parsing failed; on success there is no error to read.
        if (!doc) {
            EXPECT_TRUE(doc.error().starts_with("TOML parse error at line ")) << doc.error();
        }
        ++refused;
        // A file that is not UTF-8 is also written as app.toml and loaded. The load must report
        // NotFound, as in the earlier setup with a 0xFF byte.
        if (!is_valid_utf8(*text)) {
            write("app.toml", *text);
            const auto loaded = load_app_toml();
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind, ErrorKind::NotFound);
            ++not_utf8;
        }
    }
    // Fixed counts catch a suite that is missing, partly read, or changed in size.
    EXPECT_EQ(refused, 499u);
    EXPECT_EQ(not_utf8, 9u);
}

}  // namespace
}  // namespace quarn
