#include "util.hpp"

#include <limits>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers.hpp"
#include "platform.hpp"

extern char** environ;

namespace quarn {
namespace {

// The string at item[outer][inner], if that is where one is.
bool has_web_scheme(std::string_view url) {
    auto starts_ci = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts_ci("http:") || starts_ci("https:");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

const std::string* string_member(const JsonValue& item, const char* outer, const char* inner) {
    const JsonValue* v = member_at(item, outer, inner);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const JsonValue* at_pointer(const JsonValue& item, const char* pointer) {
    const JsonValue* node = &item;
    std::string_view rest(pointer);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/"
        const auto slash = rest.find('/');
        const std::string key(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

}  // namespace

std::optional<std::int64_t> int_at(const JsonValue& item, const char* pointer) {
    const JsonValue* v = at_pointer(item, pointer);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t int_member(const JsonValue& item, const char* pointer) { return int_at(item, pointer).value_or(0); }

std::optional<std::string> text_member(const JsonValue& item, const char* pointer) {
    const JsonValue* v = at_pointer(item, pointer);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const JsonValue* member_at(const JsonValue& item, const char* outer, const char* inner) {
    if (!item.is_object()) return nullptr;
    const auto o = item.find(outer);
    if (o == item.end() || !o->is_object()) return nullptr;
    const auto i = o->find(inner);
    return i == o->end() ? nullptr : &*i;
}

std::optional<std::string> string_at(const JsonValue& item, const char* outer, const char* inner) {
    const std::string* v = string_member(item, outer, inner);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string> id_of(const JsonValue& answer) {
    auto id = text_member(answer, "/metadata/id");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

const JsonValue* find_listed(const JsonValue& list, std::string_view ref) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list) {
        const std::string* name = string_member(item, "spec", "name");
        const std::string* id = string_member(item, "metadata", "id");
        if ((name != nullptr && *name == ref) || (id != nullptr && *id == ref)) return &item;
    }
    return nullptr;
}

std::expected<std::string, CliError> required_id(const JsonValue& item, std::string_view what) {
    if (auto id = id_of(item)) return std::move(*id);
    return cli_error(ErrorKind::Failure, "the platform's answer for " + std::string(what) + " has no id");
}

std::expected<std::optional<std::string>, CliError> find_id(const JsonValue& list, std::string_view ref,
                                                            std::string_view what) {
    const JsonValue* item = find_listed(list, ref);
    if (item == nullptr) return std::optional<std::string>();
    auto id = required_id(*item, what);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
}

const JsonValue* find_by_spec_name(const JsonValue& list, std::string_view name) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list)
        if (const std::string* spec_name = string_member(item, "spec", "name"); spec_name && *spec_name == name)
            return &item;
    return nullptr;
}

void open_url(std::string_view url) {
    // Only web addresses: anything else handed to the opener could start a local program.
    if (!has_web_scheme(url) || url.find('\0') != std::string_view::npos) return;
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

std::expected<StdinLine, std::string> read_stdin_line() {
    // One byte at a time so that nothing past the line end is taken from stdin.
    StdinLine line;
    for (;;) {
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) {
            line.at_end = true;
            break;
        }
        line.text.push_back(c);
        if (c == '\n') break;
    }
    if (!is_valid_utf8(line.text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

std::expected<std::string, std::string> read_stdin_all() {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::expected<std::string, CliError> prompt_line(std::string_view question) {
    out::write_stdout(question);
    (void)out::try_flush_stdout();  // the answer still counts when the question could not be shown
    auto line = read_stdin_line();
    if (!line) return cli_error(ErrorKind::Failure, line.error());
    return std::string(trim_ws(line->text));
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
            continue;
        }
        bytes.push_back(c);
    }
    return bytes;
}

std::string urldecode(std::string_view text) {
    std::string spaced(text);
    for (auto& c : spaced)
        if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(spaced));
}

}  // namespace quarn
