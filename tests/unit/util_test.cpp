/*
 * Tests for helpers in util: percent-decoding of query values, finding an item's id in a JSON list
 * by name or id, reading one trimmed line from stdin after printing a question, and launching a
 * URL opener. The prompt and opener tests point file descriptors 0, 1 and 2 at pipes or devices
 * with dup2. They put the saved copies back before asserting, so gtest output still reaches the
 * real terminal. The opener tests put a shell script first on PATH that files one record per call
 * in a calls directory, then poll that directory and /proc until the spawned process appears or is
 * gone.
 */
#include "util.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "json.hpp"
#include "platform.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

// Escapes that are cut short or are not two hex digits ("%4", "%zz", "%4g") stay literal, and '+'
// becomes a space only when it is not escaped. In "%%41" the first '%' is followed by "%4", so it
// stays and "%41" gives 'A'. Decoded bytes that do not form valid UTF-8 ("%FF", a lone "%C3") are
// each replaced by the same three-byte sequence. "%00" yields an embedded NUL, so that expected
// value is built with an explicit length of 3.
TEST(UtilUrldecode, QueryValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%", "%zz%"},
        {"%4g", "%4g"},
        {"%41%4a%4A", "AJJ"},
        {"%C3%A9", "é"},
        {"%FF", "\xef\xbf\xbd"},
        {"%C3", "\xef\xbf\xbd"},
        {"%2B+", "+ "},
        {"%%41", "%A"},
        {"%25", "%"},
        {"%é", "%é"},
        {"x%00y", std::string("x\0y", 3)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(urldecode(in), want) << in;
}

// A reference matches an item's spec.name exactly, so "Web" fails, or its metadata.id. Items are
// scanned in list order and the first item that matches either way decides. In the fifth case "x"
// is the first item's id, so "x" wins over the second item named "x".
TEST(UtilFindId, NameFirstThenIdFirstMatchDecides) {
    struct Case {
        const char* list;
        const char* ref;
        std::optional<std::string> want;  // "!" for the missing-id failure
    };
    const Case cases[] = {
        {R"([{"metadata":{"id":"i1"},"spec":{"name":"web"}}])", "web", "i1"},
        {R"([{"metadata":{"id":"i1"},"spec":{"name":"web"}}])", "i1", "i1"},
        {R"([{"metadata":{"id":"i1"},"spec":{"name":"web"}}])", "Web", std::nullopt},
        {R"([{"metadata":{"id":"i1"},"spec":{"name":"web"}}])", "", std::nullopt},
        // The first item's id and the second item's name: list order decides.
        {R"([{"metadata":{"id":"x"},"spec":{"name":"a"}},
             {"metadata":{"id":"i2"},"spec":{"name":"x"}}])", "x", "x"},
        {R"([{"metadata":{"id":"i1"},"spec":{"name":"a"}},
             {"metadata":{"id":"a"},"spec":{"name":"b"}}])", "a", "i1"},
        // A match without a usable id ends the search with a failure: its path would be the
        // collection's.
        {R"([{"metadata":{"id":7},"spec":{"name":"web"}},
             {"metadata":{"id":"i2"},"spec":{"name":"web"}}])", "web", "!"},
        {R"([{"spec":{"name":"web"}}, {"metadata":{"id":"i2"},"spec":{"name":"web"}}])", "web", "!"},
        {R"([{"metadata":{"id":""},"spec":{"name":"web"}},
             {"metadata":{"id":"i2"},"spec":{"name":"web"}}])", "web", "!"},
        {R"([{"metadata":{"id":""}}])", "", "!"},
        // Items that cannot match are skipped.
        {R"([1, null, "web", {"spec":"web"}, {"spec":{"name":5}, "metadata":[]},
             {"metadata":{"id":"i6"},"spec":{"name":"web"}}])", "web", "i6"},
        {R"([{"metadata":{"id":"i1"}}])", "i1", "i1"},
        {R"([])", "web", std::nullopt},
        {R"({"metadata":{"id":"i1"},"spec":{"name":"web"}})", "web", std::nullopt},
        {R"({"items":[{"metadata":{"id":"i1"},"spec":{"name":"web"}}]})", "web", std::nullopt},
        {"null", "web", std::nullopt},
    };
    // Every list must parse, but a top-level value that is not an array (an object, an object
    // holding items, null) yields no match rather than an error.
    for (const auto& c : cases) {
        const auto list = parse_json(c.list);
        ASSERT_FALSE(list.is_discarded()) << c.list;
        // The third argument only shapes the failure message, as the expected text below shows.
        const auto found = find_id(list, c.ref, "vm 'web'");
        if (c.want == "!") {
            ASSERT_FALSE(found) << c.list;
            EXPECT_EQ(found.error().kind, ErrorKind::Failure);
            EXPECT_EQ(found.error().message, "the platform's answer for vm 'web' has no id");
        } else {
            ASSERT_TRUE(found) << c.list << " / " << c.ref;
            EXPECT_EQ(*found, c.want) << c.list << " / " << c.ref;
        }
    }
}

// Runs prompt_line with stdin fed from `input` and stdout captured; the fds are
// restored before the caller asserts so that test output is not lost.
struct PromptRun {
    std::expected<std::string, CliError> result;
    // Everything prompt_line wrote to stdout; each case expects exactly the question, with no
    // newline added.
    std::string written;
    std::string left;  // what prompt_line did not read from stdin
};

// Reads until end of file or an error, so it returns only after every write end of the pipe has
// been closed; callers must close their copies first.
std::string drain(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// The whole input is written before prompt_line runs, so it must fit in the pipe buffer. Closing
// the write end at once gives prompt_line end of file right after the input.
PromptRun run_prompt(std::string_view question, std::string_view input) {
    int in[2], outp[2];
    if (::pipe(in) != 0 || ::pipe(outp) != 0) std::abort();
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    ::close(in[1]);
    // fd 1 still refers to outp[1] until dup2 puts the saved stdout back, and only then can
    // closing outp[1] let drain(outp[0]) see end of file. Restoring must therefore come before
    // draining.
    const int saved_in = ::dup(0), saved_out = ::dup(1);
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    auto result = prompt_line(question);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ::close(outp[1]);
    // Draining in[0] afterwards shows what prompt_line left unread. The "first\nsecond\n" case
    // requires it to stop right after the first newline instead of reading ahead.
    PromptRun run{std::move(result), drain(outp[0]), drain(in[0])};
    ::close(outp[0]);
    ::close(in[0]);
    return run;
}

// Trimming removes spaces, tabs and carriage returns, and also U+3000 and U+00A0. Empty input, a
// lone newline, and a last line without a newline all succeed.
TEST(UtilPromptLine, ReadsOneTrimmedLine) {
    struct Case {
        std::string input;
        std::string want;
        std::string left;
    };
    const Case cases[] = {
        {"", "", ""},
        {"yes\n", "yes", ""},
        {"  yes \t\r\n", "yes", ""},
        {"\u3000yes\u00a0\n", "yes", ""},
        {"no end", "no end", ""},
        {"\n", "", ""},
        {"first\nsecond\n", "first", "second\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_prompt("Proceed? ", c.input);
        EXPECT_EQ(run.written, "Proceed? ");
        ASSERT_TRUE(run.result.has_value()) << c.input << ": " << run.result.error().message;
        EXPECT_EQ(*run.result, c.want) << c.input;
        EXPECT_EQ(run.left, c.left) << c.input;
    }
}

// Three malformed byte sequences, with and without a trailing newline; each must give a Failure
// with a non-empty message.
TEST(UtilPromptLine, InvalidUtf8IsAFailure) {
    for (const char* input : {"\xff\n", "ab\xc3", "\xed\xa0\x80\n"}) {
        const auto run = run_prompt("? ", input);
        ASSERT_FALSE(run.result.has_value()) << input;
        EXPECT_EQ(run.result.error().kind, ErrorKind::Failure);
        EXPECT_FALSE(run.result.error().message.empty());
    }
}

// Writes to /dev/full fail, so the question cannot be shown, yet the answer read from stdin must
// still be returned.
TEST(UtilPromptLine, AnswerCountsWhenTheQuestionCannotBeShown) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::write(in[1], "yes\n", 4), 4);
    ::close(in[1]);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const int saved_in = ::dup(0), saved_out = ::dup(1);
    ::dup2(in[0], 0);
    ::dup2(full, 1);
    auto result = prompt_line("Destroy? [y/N]: ");
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    for (int fd : {in[0], full, saved_in, saved_out}) ::close(fd);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "yes");
}

// A stand-in opener on PATH records each call: its argument count, its argument,
// whether stdout is the null device, and its ignored-signal mask where /proc has one.
class UtilOpenUrl : public ::testing::Test {
protected:
    // The script is named after platform::url_opener(), so open_url finds it on PATH. It writes
    // its record to tmp.PID and then renames it into calls, so calls() never sees a half-written
    // record.
    void SetUp() override {
        dir_ = make_temp_dir("quarn-open");
        std::filesystem::create_directory(dir_ / "calls");
        const auto script = dir_ / platform::url_opener();
        std::ofstream(script) << "#!/bin/sh\n"
                                 "if [ /dev/stdout -ef /dev/null ]; then s=null; else s=other; fi\n"
                                 "ign=$(grep '^SigIgn:' /proc/$$/status 2>/dev/null | cut -f2)\n"
                                 "d=$(dirname \"$0\")\n"
                                 "printf '%s\\n%s\\n%s\\n%s\\n' \"$#\" \"$1\" \"$s\" \"$ign\" > \"$d/tmp.$$\"\n"
                                 "mv \"$d/tmp.$$\" \"$d/calls/$$\"\n";
        // owner_all includes execute permission, which the script needs to run.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // PATH starts with the temp directory so the opener resolves to the script; /usr/bin and
        // /bin keep sh, grep, cut, dirname and mv reachable. Both PATH and the SIGPIPE handler are
        // put back in TearDown.
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
        saved_pipe_ = std::signal(SIGPIPE, SIG_IGN);  // as the program runs
    }
    void TearDown() override {
        std::signal(SIGPIPE, saved_pipe_);
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Each call's record, keyed by the opener's process id.
    std::map<pid_t, std::string> calls() {
        std::map<pid_t, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "calls")) {
            std::ifstream f(e.path());
            std::stringstream ss;
            ss << f.rdbuf();
            // Each file name is the script's $$, so it parses as the opener's process id.
            out[static_cast<pid_t>(std::stol(e.path().filename().string()))] = ss.str();
        }
        return out;
    }
    std::filesystem::path dir_;
    std::string saved_path_;
    void (*saved_pipe_)(int) = SIG_DFL;
};

// Only the upper-case https address may produce a call, so the scheme check ignores case. It must
// arrive unchanged as a single argument even though it holds a space and '&'.
TEST_F(UtilOpenUrl, OpensOnlyWebAddresses) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "httpx://a", "-h",
                            "ftp://host/x", "", "http", "/usr/bin/true"}) {
        open_url(url);
    }
    const std::string url = "HTTPS://example.test/a b?x=1&y";
    open_url(url);
    // The opener runs on its own; give it a generous bound to appear.
    for (int i = 0; i < 1000 && calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto got = calls();
    // One record means the eight refused addresses spawned nothing that reached the script.
    ASSERT_EQ(got.size(), 1u);
    const auto& [pid, record] = *got.begin();
    std::istringstream lines(record);
    std::string argc, arg, out, ign;
    std::getline(lines, argc);
    std::getline(lines, arg);
    std::getline(lines, out);
    std::getline(lines, ign);
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(arg, url);
    // The opener's stdout must be the null device.
    EXPECT_EQ(out, "null");
    // ign is empty where /proc has no status for the script. Otherwise bit SIGPIPE-1 of the hex
    // SigIgn mask must be clear, so the child does not keep the ignored SIGPIPE that SetUp
    // installed in this process.
    if (!ign.empty()) {
        EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored";
    }
    // Reaped once it ends: a zombie would still answer kill(pid, 0).
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        // kill with signal 0 fails with ESRCH only once the process has been reaped; a zombie
        // still exists to it.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "opener left as a zombie";
}

// This process's children, zombies included.
std::set<std::string> child_pids() {
    std::set<std::string> out;
    // Each thread has its own children file, so every task is read to cover children started from
    // any thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(task.path() / "children");
        for (std::string pid; f >> pid;) out.insert(pid);
    }
    return out;
}

// stderr goes to a pipe and PATH names a directory that does not exist, so the opener cannot be
// found.
TEST_F(UtilOpenUrl, MissingOpenerIsIgnored) {
    // Silent, and no process left behind: neither a failed spawn's child nor a zombie.
    const auto before = child_pids();
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const int saved_err = ::dup(2);
    ::dup2(err[1], 2);
    ::setenv("PATH", "/nonexistent", 1);
    open_url("http://example.test/");
    ::dup2(saved_err, 2);
    ::close(saved_err);
    ::close(err[1]);
    char buf[256];
    // The write end is closed above, so a read of 0 bytes means nothing was written to stderr.
    EXPECT_EQ(::read(err[0], buf, sizeof buf), 0) << "wrote to stderr";
    ::close(err[0]);
    std::set<std::string> left;
    // Up to 500 polls of 10 ms: every child that was not there before must disappear, meaning it
    // exited and was reaped.
    for (int i = 0; i < 500; ++i) {
        left.clear();
        for (const auto& pid : child_pids()) {
            if (!before.contains(pid)) left.insert(pid);
        }
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(left.empty()) << "a child of open_url is still there";
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quarn
