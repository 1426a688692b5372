#include "vm/console.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "net/websocket.hpp"
#include "term.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Input read ahead of what the VM takes: the stdin thread must keep reading a large paste
// to find a Ctrl-] behind it, and memory still stays bounded (about 8 MiB).
constexpr std::size_t kChannelChunks = 8192;
// A safety net only: every event wakes the loop at once.
constexpr auto kLoopWait = std::chrono::milliseconds(250);
// How long the detach notice may wait for stderr, which can be the very pipe or terminal that
// does not drain: every way out must still end the process.
constexpr auto kNoticeWait = std::chrono::milliseconds(200);

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The write end of the self-pipe that wakes the socket loop (signals, the stdin thread).
std::atomic<int> g_wake_fd{-1};

// What a fatal signal must put back before the process ends: the terminal settings while
// raw, a descriptor's flags while a write has made it non-blocking for a moment (the
// descriptor in the high half, its flags in the low one; -1 for none).
std::atomic<bool> g_raw{false};
SavedTerminal g_raw_saved;
std::atomic<std::int64_t> g_saved_flags{-1};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
struct sigaction g_previous[NSIG];

void wake_loop() {
    const int fd = g_wake_fd.load();
    if (fd < 0) return;
    const int saved_errno = errno;
    const char byte = 0;
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake-up
    errno = saved_errno;
}

extern "C" void on_console_fatal_signal(int sig) {
    if (g_raw.load()) restore_terminal(g_raw_saved);
    if (const std::int64_t saved = g_saved_flags.load(); saved >= 0)
        (void)::fcntl(static_cast<int>(saved >> 32), F_SETFL, static_cast<int>(saved & 0xFFFFFFFF));
    (void)sigaction(sig, &g_previous[sig], nullptr);
    (void)raise(sig);  // delivered with the previous action once this handler returns
}

// No SA_RESTART: a signal must never leave a blocked call waiting on.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_console_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &sa, nullptr);

    // Every other catchable signal whose default action ends the process, unless the process
    // inherited it ignored; the action found is put back and the signal raised again.
    std::vector<int> fatal = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
                              SIGPWR,  SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGILL,  SIGSEGV, SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) fatal.push_back(sig);
    struct sigaction fa {};
    fa.sa_handler = on_console_fatal_signal;
    sigfillset(&fa.sa_mask);
    for (int sig : fatal) {
        if (sig <= 0 || sig >= NSIG) continue;
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        g_previous[sig] = old;
        (void)sigaction(sig, &fa, nullptr);
    }
}

// One write that never waits: a descriptor that is not already non-blocking is made so for
// this call alone, so that its flags are as they were found whenever we are not writing.
ssize_t write_without_waiting(int fd, const char* data, std::size_t size) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return ::write(fd, data, size);
    g_saved_flags.store(std::int64_t{fd} << 32 | static_cast<std::uint32_t>(flags));
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        g_saved_flags.store(-1);
        return ::write(fd, data, size);
    }
    const ssize_t n = ::write(fd, data, size);
    const int saved_errno = errno;
    (void)::fcntl(fd, F_SETFL, flags);
    g_saved_flags.store(-1);
    errno = saved_errno;
    return n;
}

// The detach notice, waiting for stderr at most kNoticeWait: 0, or the error (EAGAIN when
// stderr did not take it in time).
int write_notice(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kNoticeWait;
    while (!text.empty()) {
        const ssize_t n = write_without_waiting(STDERR_FILENO, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n < 0 ? errno : EIO;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return EAGAIN;
        pollfd p{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
    return 0;
}

// Everything that must be undone on every way out once the session is attached.
struct Session {
    net::WebSocket& ws;
    std::shared_ptr<InputChannel> channel;
    std::optional<SavedTerminal> saved;
    int wake_read = -1;
    int wake_write = -1;

    Session(net::WebSocket& w, std::shared_ptr<InputChannel> ch) : ws(w), channel(std::move(ch)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void enter_raw_mode() {
        saved = enable_raw_mode(STDIN_FILENO);
        if (!saved) return;
        g_raw_saved = *saved;
        g_raw.store(true);
    }

    void release() {
        if (channel) channel->close_receiver();
        g_raw.store(false);
        if (saved) restore_terminal(*saved);
        saved.reset();
        g_wake_fd.store(-1);
        for (int* fd : {&wake_read, &wake_write}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    ~Session() { release(); }
};

CliResult attached(Session& s) {
    auto& ws = s.ws;
    auto detach = [&]() -> CliResult {
        ws.close();
        const int err = write_notice("\r\nDetached.\n");
        s.release();
        // A stderr that does not drain would not take the failure's report either.
        if (err == EAGAIN) std::_Exit(1);
        if (err) out::fail_write("stderr", err);
        return {};
    };
    // VM output that stdout has not taken yet. While there is any, the socket is not read:
    // the VM is held back instead of memory growing, and everything else is still served.
    std::string pending;
    std::size_t written = 0;
    ws.start_read();
    for (;;) {
        if (g_interrupted.exchange(false) || s.channel->detach_requested()) return detach();

        if (auto sent = ws.take_send(); sent && !*sent) {
            if (sent->error().closed) return detach();
            s.release();
            return cli_error(ErrorKind::Network, "console send failed: " + sent->error().text);
        }
        if (!ws.sending())
            if (auto chunk = s.channel->try_receive()) (void)ws.start_send(std::move(*chunk));

        if (auto message = ws.take_read()) {
            if (!*message) return detach();  // the server closed, or the connection broke
            if ((*message)->kind == net::WsMessageKind::Close) return detach();
            if ((*message)->kind == net::WsMessageKind::Binary) {
                pending = std::move((*message)->data);
                written = 0;
            }
        }
        while (written < pending.size()) {
            const ssize_t n = write_without_waiting(STDOUT_FILENO, pending.data() + written, pending.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            const int err = n < 0 ? errno : EIO;
            ws.close();
            s.release();
            return cli_error(ErrorKind::Failure, std::string("failed printing to stdout: ") + std::strerror(err));
        }
        const bool draining = written < pending.size();
        if (!draining) {
            pending.clear();
            written = 0;
            ws.start_read();
        }

        net::FdWait fds[] = {{.fd = s.wake_read}, {.fd = STDOUT_FILENO, .write = true}};
        ws.wait(std::span(fds, draining ? 2 : 1), kLoopWait);
        if (fds[0].ready) {
            char sink[256];
            while (::read(s.wake_read, sink, sizeof sink) > 0) {
            }
        }
    }
}

}  // namespace

extern "C" void on_console_interrupt(int) {
    g_interrupted.store(true);
    wake_loop();
}

bool valid_console_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

std::string console_ws_url(std::string_view api_base, std::string_view path) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    std::string url;
    if (ascii_starts_with_nocase(api_base, "https://")) {
        url = "wss://" + std::string(api_base.substr(8));
    } else if (ascii_starts_with_nocase(api_base, "http://")) {
        url = "ws://" + std::string(api_base.substr(7));
    } else {
        url = std::string(api_base);
    }
    return url + std::string(path);
}

CliResult run_vm_console(const ApiClient& client, std::string_view project, std::string_view vm_id,
                         const OutputContext& ctx, std::string_view vm_ref) {
    const auto answer = api_post(client, api_path("/v1/projects/{}/vms/{}/console", {project, vm_id}),
                                 JsonValue::object());
    if (!answer) return std::unexpected(answer.error());
    const auto path = text_member(*answer, "/url");
    if (!path) return cli_error(ErrorKind::Failure, "console response missing url");
    if (!valid_console_path(*path)) return cli_error(ErrorKind::Failure, "console response has an invalid url");

    if (ctx.json) {
        const JsonValue* found = member_at(*answer, "/expiresIn");
        const JsonValue expires = found ? *found : JsonValue(nullptr);
        emit_ok(ctx, JsonValue{{"expiresIn", expires}, {"id", vm_id}, {"url", *path}});
        return {};
    }

    const std::string url = console_ws_url(client.base, *path);
    out::write_stderr("Attaching to the serial console of " + escape_controls(vm_ref.empty() ? vm_id : vm_ref) +
                      " \u2014 Ctrl-] to detach.\n");
    auto ws = net::WebSocket::connect(url, {.timeout = client.http.options().timeout.count() > 0
                                                           ? client.http.options().timeout
                                                           : std::chrono::milliseconds(std::chrono::seconds(30))});
    if (!ws) return cli_error(ErrorKind::Network, "console attach failed: " + ws.error());

    auto channel = std::make_shared<InputChannel>(kChannelChunks);
    Session session(*ws, channel);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ws->close();
        return cli_error(ErrorKind::Failure, std::string("cannot set up the console: ") + std::strerror(errno));
    }
    session.wake_read = pipe_fds[0];
    session.wake_write = pipe_fds[1];
    g_wake_fd.store(pipe_fds[1]);
    channel->set_notify(wake_loop);
    install_signal_handlers();
    session.enter_raw_mode();
    try {
        // Detached: at the end the thread may still wait in its read, and the process
        // exits without it. It holds the channel, never the connection.
        std::thread([channel] { console_stdin_pump(*channel, STDIN_FILENO); }).detach();
    } catch (const std::system_error& e) {
        ws->close();
        session.release();
        return cli_error(ErrorKind::Failure, std::string("cannot start the console's input thread: ") + e.what());
    }
    return attached(session);
}

}  // namespace quarn
