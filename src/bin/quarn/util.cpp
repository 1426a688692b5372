// The shared helpers of the command layer: the id of an answer, the lookup by name or id,
// the URL opener, prompts and confirmations.
#include "util.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "json.hpp"
#include "platform.hpp"
#include "util/stdin.hpp"
#include "util/text.hpp"

extern char** environ;

namespace quarn {
namespace {

// Waits for the opener off the caller's thread so it leaves no zombie behind.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until this short-lived process ends.
    }
}

}  // namespace

std::optional<std::string> id_of(const JsonValue& answer) {
    auto id = text_member(answer, "/metadata/id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

const JsonValue* find_listed(const JsonValue& list, std::string_view ref, ListedKeys keys) {
    if (!list.is_array()) return nullptr;
    auto holds = [&](const JsonValue& item, const char* pointer) {
        const std::string* v = pointer ? string_at(item, pointer) : nullptr;
        return v != nullptr && *v == ref;
    };
    for (const auto& item : list)
        if (holds(item, keys.first) || holds(item, keys.second)) return &item;
    return nullptr;
}

std::expected<std::string, CliError> required_id(const JsonValue& item, std::string_view what) {
    if (auto id = id_of(item)) return std::move(*id);
    return cli_error(ErrorKind::Failure, "the platform's answer for " + std::string(what) + " has no id");
}

std::expected<std::optional<std::string>, CliError> find_id(const JsonValue& list, std::string_view ref,
                                                            std::string_view what, ListedKeys keys) {
    const JsonValue* item = find_listed(list, ref, keys);
    if (item == nullptr) return std::optional<std::string>();
    auto id = required_id(*item, what);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
}

std::expected<std::string, CliError> find_existing_id(const JsonValue& list, std::string_view ref,
                                                      std::string_view what, std::string_view not_found,
                                                      ListedKeys keys) {
    auto id = find_id(list, ref, what, keys);
    if (!id) return std::unexpected(id.error());
    if (!*id) return cli_error(ErrorKind::NotFound, std::string(not_found));
    return std::move(**id);
}

void open_url(std::string_view url) {
    // Only web addresses: anything else handed to the opener could start a local program.
    const bool web = ascii_starts_with_nocase(url, "http:") || ascii_starts_with_nocase(url, "https:");
    if (!web || url.find('\0') != std::string_view::npos) return;
    const std::string arg(url);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    bool ready = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    // The process ignores SIGPIPE; the opener and what it starts should not inherit that.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    ready = ready && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
            posix_spawnattr_setsigmask(&attr, &mask) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    if (ready) {
        const char* opener = platform::url_opener();
        char* argv[] = {const_cast<char*>(opener), const_cast<char*>(arg.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, opener, &actions, &attr, argv, environ) == 0) reap_later(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

std::expected<std::string, CliError> prompt_line(std::string_view question) {
    out::write_stdout(question);
    (void)out::try_flush_stdout();  // the answer still counts when the question could not be shown
    auto line = read_stdin_line();
    if (!line) return cli_error(ErrorKind::Failure, line.error());
    return std::string(trim_ws(line->text));
}

bool is_yes_answer(std::string_view text) { return ascii_lower(text) == "yes"; }

CliResult confirm(std::string_view question) {
    auto answer = prompt_line(question);
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "y" && *answer != "Y" && !is_yes_answer(*answer)) return cli_error(ErrorKind::Usage, "aborted");
    return {};
}

}  // namespace quarn
