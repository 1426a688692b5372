#include "context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProject = "no project — pass --project, set it in app.toml, or `quarn projects use <p>`";
constexpr const char* kNoApp = "no app — pass -a/--app or run inside a directory with an app.toml";

class ContextHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = make_temp_dir("quarn-ctx");
        fs::create_directories(home_ / ".config" / "quarn");
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        fs::remove_all(home_);
    }
    void save_context(const std::string& text) { std::ofstream(home_ / ".config" / "quarn" / "context.json") << text; }

    fs::path home_;
    std::optional<std::string> old_home_;
};

AppToml toml(std::string app, std::optional<std::string> project) {
    AppToml t;
    t.app = std::move(app);
    t.project = std::move(project);
    return t;
}

TEST(ContextText, FileLayoutAndReading) {
    EXPECT_EQ(context_to_text(" de\"mo "), "{\n  \"project\": \" de\\\"mo \"\n}");
    EXPECT_EQ(context_project_from_text(context_to_text(" x ")), " x ");
    EXPECT_EQ(context_project_from_text(R"({"project":"demo","other":1})"), "demo");
    EXPECT_EQ(context_project_from_text(R"({"project":42})"), std::nullopt);
    EXPECT_EQ(context_project_from_text(R"(["demo"])"), std::nullopt);
    EXPECT_EQ(context_project_from_text("not json"), std::nullopt);
}

TEST_F(ContextHome, ProjectSources) {
    struct Case {
        std::optional<std::string> flag;
        std::optional<AppToml> file;
        std::optional<std::string> context;  // the saved file's text
        std::optional<std::string> want;     // absent: the "no project" failure
    };
    const Case cases[] = {
        {"flag", toml("a", "file"), R"({"project":"ctx"})", "flag"},
        {" ", toml("a", "file"), R"({"project":"ctx"})", std::nullopt},  // blank flag does not fall through
        {std::nullopt, toml("a", "file"), R"({"project":"ctx"})", "file"},
        {std::nullopt, toml("a", "\t"), R"({"project":"ctx"})", std::nullopt},
        {std::nullopt, toml("a", std::nullopt), R"({"project":" ctx "})", " ctx "},
        {std::nullopt, std::nullopt, R"({"project":"demo","other":1})", "demo"},
        {std::nullopt, std::nullopt, R"({"project":42})", std::nullopt},
        {std::nullopt, std::nullopt, R"({"project":"  "})", std::nullopt},
        {std::nullopt, std::nullopt, "{", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(home_ / ".config" / "quarn" / "context.json");
        if (c.context) save_context(*c.context);
        Globals g;
        g.project = c.flag;
        const auto r = resolve_project(g, c.file);
        if (c.want) {
            ASSERT_TRUE(r) << *c.want;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().kind, ErrorKind::Usage);
            EXPECT_EQ(r.error().message, kNoProject);
        }
    }
}

TEST_F(ContextHome, FifoIsNoSavedProject) {
    ASSERT_EQ(::mkfifo((home_ / ".config" / "quarn" / "context.json").c_str(), 0600), 0);
    const auto r = resolve_project(Globals{}, std::nullopt);  // returns without waiting for a writer
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNoProject);
}

TEST(ContextApp, AppSources) {
    struct Case {
        std::optional<std::string> flag;
        std::optional<AppToml> file;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"web", toml("file-app", std::nullopt), "web"},
        {"", toml("file-app", std::nullopt), std::nullopt},
        {std::nullopt, toml(" file-app ", std::nullopt), " file-app "},
        {std::nullopt, toml(" ", std::nullopt), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Globals g;
        g.app = c.flag;
        const auto r = resolve_app(g, c.file);
        if (c.want) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Usage);
            EXPECT_EQ(r.error().message, kNoApp);
        }
    }
}

JsonValue net(const char* id, const char* name, JsonValue is_default = nullptr) {
    JsonValue n = {{"metadata", {{"id", id}}}, {"spec", {{"name", name}}}};
    if (!is_default.is_null()) n["spec"]["default"] = is_default;
    return n;
}

TEST(ContextNetwork, Choice) {
    const JsonValue a = net("n1", "a"), paas = net("n2", "paas"), def = net("n3", "c", true);
    const JsonValue not_bool_default = net("n4", "d", "true");
    struct Case {
        JsonValue list;
        std::optional<std::string> ref;
        std::string want;  // an id, or "!" followed by the failure message
        ErrorKind kind = ErrorKind::Usage;  // of a failure
    };
    const Case cases[] = {
        {{a, paas}, std::nullopt, "n2"},
        {{a, paas, def}, std::nullopt, "n3"},
        {{def, a, paas}, std::nullopt, "n3"},
        {JsonValue::array({a}), std::nullopt, "n1"},  // one element: {a} alone would copy a under clang
        {{not_bool_default, a}, std::nullopt, "!multiple networks — pass --network"},
        {JsonValue::array(), std::nullopt, "!no network in this project — create one first or pass --network"},
        // A chosen network without a usable id would send a NIC into no network.
        {{{{"spec", {{"name", "only"}}}}}, std::nullopt, "!the platform's answer for network 'only' has no id",
         ErrorKind::Failure},
        {JsonValue::array({net("", "paas")}), std::nullopt, "!the platform's answer for network 'paas' has no id",
         ErrorKind::Failure},
        {JsonValue::array({net("", "a")}), "a", "!the platform's answer for network 'a' has no id",
         ErrorKind::Failure},
        {{a, paas}, "a", "n1"},
        {{a, paas}, "n2", "n2"},
        {{net("x", "n1"), a}, "n1", "x"},  // name or id, first network in order
        {{a, paas}, "zzz", "!network 'zzz' not found in proj", ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        const auto r = choose_network(c.list, "proj", c.ref);
        if (!c.want.starts_with("!")) {
            ASSERT_TRUE(r) << c.list.dump() << " " << r.error().message;
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.list.dump();
            EXPECT_EQ(r.error().message, c.want.substr(1));
            EXPECT_EQ(r.error().kind, c.kind);
        }
    }
    // An answer that is not a list is an empty one.
    const auto r = choose_network(JsonValue::object(), "proj", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no network in this project — create one first or pass --network");
}

}  // namespace
}  // namespace quarn
