#include "credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "util/file.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private HOME (and no service-account key) for the length of one test.
class CredentialsHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = make_temp_dir("quarn-creds");
        // Reachable by the other users some cases switch to, as a HOME is.
        fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("QUARN_API_TOKEN");
        ::unsetenv("QUARN_API");
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        ::unsetenv("QUARN_API_TOKEN");
        ::unsetenv("QUARN_API");
        fs::remove_all(home_);
    }
    fs::path dir() const { return home_ / ".config" / "quarn"; }

    fs::path home_;
    std::optional<std::string> old_home_;
};

const Credentials kSample{"https://api.example", "acct_1", "tok\"en", "ref\\resh"};

TEST(CredentialsText, ExactFileBytes) {
    EXPECT_EQ(credentials_to_text(kSample),
              "{\n"
              "  \"api_base\": \"https://api.example\",\n"
              "  \"account\": \"acct_1\",\n"
              "  \"session_token\": \"tok\\\"en\",\n"
              "  \"refresh_token\": \"ref\\\\resh\"\n"
              "}");
    EXPECT_EQ(credentials_from_text(credentials_to_text(kSample)), kSample);
}

TEST(CredentialsText, AcceptedAndRejectedForms) {
    const Credentials abcd{"a", "b", "c", "d"};
    struct Case {
        const char* text;
        std::optional<Credentials> want;
    };
    const Case cases[] = {
        {R"({"refresh_token":"d","session_token":"c","account":"b","api_base":"a"})", abcd},
        {R"({"api_base":"a","account":"b","session_token":"c","refresh_token":"d","note":{"x":[1]}})", abcd},
        {R"({"api_base":"a","account":"b","session_token":"c","refresh_token":"d","note":1,"note":2})", abcd},
        {R"(["a","b","c","d"])", abcd},
        {R"({"api_base":"a","session_token":"c","refresh_token":"d"})", std::nullopt},
        {R"({"api_base":"a","account":"b","account":"b","session_token":"c","refresh_token":"d"})", std::nullopt},
        {R"({"api_base":"a","account":7,"session_token":"c","refresh_token":"d"})", std::nullopt},
        {R"({"api_base":"a","account":null,"session_token":"c","refresh_token":"d"})", std::nullopt},
        {R"({"api_base":"a","account":"b","session_token":"c","refresh_token":"d"} x)", std::nullopt},
        {R"({"api_base":"a","account":"b","session_token":"c","refresh_token":"d"}{})", std::nullopt},
        {R"(["a","b","c"])", std::nullopt},
        {R"(["a","b","c","d","e"])", std::nullopt},
        {R"(["a","b","c",4])", std::nullopt},
        {R"("abcd")", std::nullopt},
        {"", std::nullopt},
        {"{\"api_base\":\"\xff\",\"account\":\"b\",\"session_token\":\"c\",\"refresh_token\":\"d\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(credentials_from_text(c.text), c.want) << c.text;
    // Whatever follows a NUL byte is still part of the file.
    using namespace std::string_literals;
    EXPECT_EQ(credentials_from_text(R"(["a","b","c","d"])" "\0garbage"s), std::nullopt);
}

std::string b64url(std::string_view bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(abc[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
    return out;
}

std::string token(std::string_view claims) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(claims) + ".sig"; }

TEST(JwtExp, ReadsIntegerExpClaim) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {token(R"({"exp":1700000000})"), 1700000000},
        {token(R"({"sub":"x","exp":-5})"), -5},
        {token(R"({"exp":0})"), 0},
        {token(R"({"exp":9223372036854775807})"), max},
        {token(R"({"exp":-9223372036854775808})"), min},
        {token(R"({"exp":9223372036854775808})"), std::nullopt},
        {token(R"({"exp":-9223372036854775809})"), std::nullopt},
        {token(R"({"exp":1.7e9})"), std::nullopt},
        {token(R"({"exp":1700000000.0})"), std::nullopt},
        {token(R"({"exp":"1700000000"})"), std::nullopt},
        {token(R"({"exp":null})"), std::nullopt},
        {token(R"({"exp":true})"), std::nullopt},
        {token(R"({"iat":1})"), std::nullopt},
        {token(R"([1700000000])"), std::nullopt},
        {token(R"({"exp":1)"), std::nullopt},
        {token(""), std::nullopt},
        {"x." + b64url(R"({"exp":42})"), 42},  // two segments are enough
        {b64url(R"({"exp":42})"), std::nullopt},  // one segment is not
        {"x." + b64url(R"({"exp":42})") + "=.sig", std::nullopt},
        // {"exp":12} is 10 bytes: the last character carries four unused bits.
        {"x.eyJleHAiOjEyfQ.sig", 12},
        {"x.eyJleHAiOjEyfR.sig", std::nullopt},
    };
    for (const auto& [tok, want] : cases) EXPECT_EQ(jwt_exp(tok), want) << tok;
}

TEST(CredentialsExpiry, RefreshThreshold) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kNowMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::int64_t> exp;
        std::uint64_t now;
        bool refresh;
    };
    const Case cases[] = {
        {std::nullopt, 1000, true},
        {1121, 1000, false},  // 121 s left
        {1120, 1000, true},   // 120 s left
        {1000, 1000, true},
        {10, 1000, true},  // expired
        {-5, 0, true},
        {kMin, 0, true},
        {kMin, kNowMax, true},
        {kMax, 0, false},
        {kMax, kNowMax, true},
        {kMax, static_cast<std::uint64_t>(kMax) - 120, true},
        {kMax, static_cast<std::uint64_t>(kMax) - 121, false},
        {121, 0, false},
        {120, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_needs_refresh(c.exp, c.now), c.refresh)
            << (c.exp ? std::to_string(*c.exp) : "none") << " at " << c.now;
    }
}

TEST_F(CredentialsHome, SaveLoadClear) {
    ASSERT_TRUE(Credentials::save(kSample));
    const fs::path file = dir() / "credentials.json";
    EXPECT_EQ(slurp(file), credentials_to_text(kSample));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Credentials::load(), kSample);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "a temporary file stayed";

    ASSERT_TRUE(Credentials::clear());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(Credentials::load());
    EXPECT_TRUE(Credentials::clear()) << "clearing twice is fine";
}

TEST_F(CredentialsHome, ConcurrentSavesLeaveOneValidFile) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([i] {
            Credentials c = kSample;
            c.session_token = std::string(1000 + i * 37, static_cast<char>('a' + i));
            EXPECT_TRUE(Credentials::save(c));
        });
    }
    for (auto& t : threads) t.join();
    const auto loaded = Credentials::load();
    ASSERT_TRUE(loaded);
    const auto& tok = loaded->session_token;
    EXPECT_EQ(tok, std::string(tok.size(), tok.front()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(CredentialsHome, FailedReplaceKeepsTargetAndLeavesNoTemporary) {
    fs::create_directories(dir());
    const fs::path file = dir() / "credentials.json";
    ASSERT_TRUE(Credentials::save(kSample));
    // A directory in the target's place makes the rename fail after the write.
    const fs::path blocked = dir() / "blocked";
    fs::create_directories(blocked / "inner");
    EXPECT_FALSE(replace_file_atomically(blocked.string(), "x", 0600));
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    EXPECT_FALSE(replace_file_atomically((dir() / "missing" / "f").string(), "x", 0600));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
    EXPECT_EQ(Credentials::load(), kSample);
}

TEST_F(CredentialsHome, SaveRemovesTheTemporaryFilesOfEndedProcessesOnly) {
    fs::create_directories(dir());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its pid now names no process
    const std::string dead = ".credentials.json." + std::to_string(child) + ".1a.0.tmp";
    const std::string live = ".credentials.json." + std::to_string(::getpid()) + ".1b.0.tmp";
    const std::vector<std::string> kept = {live, ".credentials.json.x.1c.0.tmp", ".credentials.json.0.1d.0.tmp",
                                           ".context.json." + std::to_string(child) + ".1e.0.tmp"};
    for (const auto& name : kept) std::ofstream(dir() / name) << "tokens";
    std::ofstream(dir() / dead) << "tokens";

    ASSERT_TRUE(Credentials::save(kSample));
    EXPECT_FALSE(fs::exists(dir() / dead));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
}

TEST_F(CredentialsHome, SaveIfUnchangedKeepsAnotherProcessesChange) {
    Credentials newer = kSample;
    newer.session_token = "newer";
    Credentials refreshed = kSample;
    refreshed.session_token = "refreshed";
    const struct {
        std::optional<Credentials> on_disk;  // absent: logged out meanwhile
        bool written;
    } cases[] = {{kSample, true}, {newer, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(Credentials::clear());
        if (c.on_disk) {
            ASSERT_TRUE(Credentials::save(*c.on_disk));
        }
        EXPECT_EQ(Credentials::save_if_unchanged(kSample, refreshed), c.written);
        EXPECT_EQ(Credentials::load(), c.written ? std::optional(refreshed) : c.on_disk);
    }
}

TEST_F(CredentialsHome, ReplacementKeepsTheOwnerOrWritesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    constexpr uid_t kOwner = 4321;
    constexpr gid_t kGroup = 4322;
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::all);  // writable by the unprivileged child below
    const fs::path file = dir() / "config.json";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), kOwner, kGroup), 0);

    // As root (sudo with the user's HOME): the user keeps the file.
    ASSERT_TRUE(replace_file_atomically(file.string(), "new", 0640));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(file), "new");

    // As a third user, who may replace the entry but cannot give the file away.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto r = replace_file_atomically(file.string(), "stolen", 0640);
        ::_exit(!r && r.error().starts_with("cannot keep the file's owner and group (") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "a temporary file stayed";
}

TEST_F(CredentialsHome, DamagedFileIsNoLogin) {
    fs::create_directories(dir());
    std::ofstream(dir() / "credentials.json") << R"({"api_base":"a","session_token":"c","refresh_token":"d"})";
    EXPECT_FALSE(Credentials::load());
    EXPECT_FALSE(Credentials::resolve(std::nullopt));
}

TEST_F(CredentialsHome, NoHomeDirectory) {
    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOMEDRIVE");
    ::unsetenv("HOMEPATH");
    const auto p = Credentials::path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "could not determine home directory (set HOME on Unix or USERPROFILE on Windows)");
    EXPECT_FALSE(Credentials::save(kSample));
    EXPECT_FALSE(Credentials::clear());
}

TEST_F(CredentialsHome, ResolveServiceAccountBase) {
    ASSERT_TRUE(Credentials::save(kSample));
    struct Case {
        const char* key;
        const char* env_base;  // nullptr: unset
        std::optional<std::string_view> override_base;
        std::optional<Credentials> want;
    };
    const Case cases[] = {
        {" \t\n", "https://ignored", std::nullopt, kSample},  // blank key: the saved login
        {"  sk_1 ", nullptr, std::nullopt, Credentials{"https://api.quarn.dev", "", "sk_1", ""}},
        {"sk_1", "http://env.example//", std::nullopt, Credentials{"http://env.example", "", "sk_1", ""}},
        {"sk_1", "http://env.example/", "http://flag.example/x/", Credentials{"http://flag.example/x", "", "sk_1", ""}},
        {"sk_1", "http://env.example", "", Credentials{"", "", "sk_1", ""}},
        {"sk_1", "", std::nullopt, Credentials{"", "", "sk_1", ""}},
    };
    for (const auto& c : cases) {
        ::setenv("QUARN_API_TOKEN", c.key, 1);
        if (c.env_base) {
            ::setenv("QUARN_API", c.env_base, 1);
        } else {
            ::unsetenv("QUARN_API");
        }
        EXPECT_EQ(Credentials::resolve(c.override_base), c.want) << c.key;
    }
    // A saved login keeps its own base whatever --api says.
    ::unsetenv("QUARN_API_TOKEN");
    EXPECT_EQ(Credentials::resolve("http://other"), kSample);
}

}  // namespace
}  // namespace quarn
