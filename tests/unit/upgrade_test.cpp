#include "upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helpers.hpp"
#include "temp_dir.hpp"

namespace quarn::upgrade {
namespace {

namespace fs = std::filesystem;

TEST(Upgrade, ParseSemver) {
    const struct {
        const char* text;
        std::optional<Semver> want;
    } cases[] = {
        {"0.2.4", Semver{0, 2, 4}},
        {" v1.2.3\n", Semver{1, 2, 3}},
        {"1.2.3-rc.1+build.5", Semver{1, 2, 3}},
        {"1.2.3+x-y", Semver{1, 2, 3}},
        {"007.0.18446744073709551615", Semver{7, 0, 18446744073709551615u}},
        {"0.0.18446744073709551616", std::nullopt},
        {"vv1.2.3", std::nullopt},
        {"0.3", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2.+3", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.３", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
    EXPECT_LT(*parse_semver("0.2.4"), *parse_semver("0.10.0"));
    EXPECT_LT(*parse_semver("0.99.99"), *parse_semver("1.0.0"));
}

TEST(Upgrade, VersionTextSafeInAnAddress) {
    for (const char* ok : {"0.2.5", "v1.2.3-rc_1+b.7", "latest"}) EXPECT_TRUE(valid_version_text(ok)) << ok;
    for (const char* bad : {"", ".", "..", "1..2", "../x", "1.2/3", "1.2.3?x", "1.2.3#", "1 2", "1.2.3%2f", "é"})
        EXPECT_FALSE(valid_version_text(bad)) << bad;
}

TEST(Upgrade, QuotedLiteral) {
    EXPECT_EQ(quoted_literal("0.3"), "\"0.3\"");
    EXPECT_EQ(quoted_literal("a\"b\\c\td\ne\rf"), R"("a\"b\\c\td\ne\rf")");
    EXPECT_EQ(quoted_literal(std::string("\x01\x1b\x7f\xc2\x85", 5) + "é"), R"("\u{1}\u{1b}\u{7f}\u{85}é")");
}

class UpgradeDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("quarn-upgrade-test");
        exe_ = (dir_ / "quarn").string();
        write(exe_, "old");
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string content(const fs::path& p) { return read_file(p.string()).value_or("<unreadable>"); }
    fs::path temporary() const { return dir_ / (".quarn-upgrade-" + std::to_string(::getpid())); }
    std::size_t entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
    fs::path dir_;
    std::string exe_;
};

TEST_F(UpgradeDir, ReplacesThroughTheTemporaryNameEvenWhenOneIsLeftThere) {
    fs::create_symlink(dir_ / "elsewhere", temporary());  // never followed
    const mode_t mask = ::umask(077);
    const auto done = replace_executable(exe_, "new");
    ::umask(mask);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(content(exe_), "new");
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(UpgradeDir, FailuresLeaveTheTargetAndNoTemporary) {
    // A directory in the target's place: the rename fails after the write.
    const fs::path blocked = dir_ / "blocked";
    fs::create_directories(blocked / "inner");
    const auto renamed = replace_executable(blocked.string(), "new");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("could not install the new binary at " + blocked.string() + ": "))
        << renamed.error();
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    // A directory in the temporary file's place cannot be removed first: the creation fails.
    fs::create_directories(temporary() / "inner");
    const auto created = replace_executable(exe_, "new");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "could not write to " + temporary().string() + ": File exists");
    EXPECT_EQ(content(exe_), "old");
    fs::remove_all(temporary());
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(replace_executable("quarn", "x").error(), "cannot determine install directory");
}

TEST_F(UpgradeDir, RefreshesOnlyAHelperCopyThatIsNoLink) {
    EXPECT_EQ(refresh_cred_helper(exe_, "new"), std::nullopt);  // nothing there: nothing written
    EXPECT_EQ(entries(), 1u);
    const fs::path helper = dir_ / "docker-credential-quarn";
    fs::create_symlink(exe_, helper);
    EXPECT_EQ(refresh_cred_helper(exe_, "new"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(helper));
    EXPECT_EQ(content(exe_), "old");
    fs::remove(helper);
    write(helper, "stale");
    EXPECT_EQ(refresh_cred_helper(exe_, "new"), helper.string());
    EXPECT_EQ(content(helper), "new");
    EXPECT_EQ(fs::status(helper).permissions(), fs::perms(0755));
}

TEST(Upgrade, BasesFromTheEnvironment) {
    ::setenv(kCliBaseVar, "https://c.example///", 1);
    ::setenv(kPkgBaseVar, "", 1);
    EXPECT_EQ(cli_base(), "https://c.example");
    EXPECT_EQ(pkg_base(), "");
    ::setenv(kCliBaseVar, "https://c.example/\xff", 1);  // not UTF-8: as if unset
    ::unsetenv(kPkgBaseVar);
    EXPECT_EQ(cli_base(), kInstallSite);
    EXPECT_EQ(pkg_base(), kDefaultPkgBase);
    ::unsetenv(kCliBaseVar);
}

}  // namespace
}  // namespace quarn::upgrade
