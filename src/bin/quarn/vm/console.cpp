#include "vm/console.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "net/websocket.hpp"
#include "platform.hpp"
#include "term.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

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
// After a Ctrl-], the input read before it is still sent while sends go on finishing: the
// detach comes once a send has been stuck this long (a VM that reads nothing must not hold the
// user back), and at the latest kDetachLimit after the Ctrl-].
constexpr auto kDetachGrace = std::chrono::milliseconds(200);
constexpr auto kDetachLimit = std::chrono::milliseconds(1000);
// After a send found the peer gone, how long the read side has to bring what the peer sent
// before it left (it normally ends at once: the connection is gone).
constexpr auto kGoneWait = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The write end of the self-pipe that wakes the socket loop (signals, the stdin thread).
std::atomic<int> g_wake_fd{-1};

// What a fatal signal must put back before the process ends: the terminal settings while raw.
std::atomic<bool> g_raw{false};
SavedTerminal g_raw_saved;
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
    (void)sigaction(sig, &g_previous[sig], nullptr);
    (void)raise(sig);  // delivered with the previous action once this handler returns
}

bool ignored_at_start(int sig, struct sigaction& old) {
    if (sigaction(sig, nullptr, &old) != 0) return true;  // nothing to take over
    return !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
}

// No SA_RESTART: a signal must never leave a blocked call waiting on. A signal that the process
// inherited ignored (nohup, a shell's background job) stays ignored; SIGINT is always taken.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_console_interrupt;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGINT, &sa, nullptr);
    for (int sig : {SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (!ignored_at_start(sig, old)) (void)sigaction(sig, &sa, nullptr);
    }

    // Every other catchable signal whose default action ends the process: the action found is
    // put back and the signal raised again.
    struct sigaction fa {};
    fa.sa_handler = on_console_fatal_signal;
    sigfillset(&fa.sa_mask);
    for (int sig : platform::fatal_signals()) {
        if (sig <= 0 || sig >= NSIG) continue;
        struct sigaction old {};
        if (ignored_at_start(sig, old)) continue;
        g_previous[sig] = old;
        (void)sigaction(sig, &fa, nullptr);
    }
}

// Everything that must be undone on every way out once the session is attached.
struct Session {
    net::WebSocket& ws;
    std::shared_ptr<InputChannel> channel;
    std::optional<SavedTerminal> saved;
    int wake_read = -1;
    int wake_write = -1;
    std::optional<OutputWriter> out;  // the VM's bytes to stdout
    std::optional<OutputWriter> err;  // the detach notice to stderr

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
        for (auto* w : {&out, &err})
            if (*w) (*w)->stop();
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

// The detach notice, waiting for stderr at most kNoticeWait: 0, or the error (EAGAIN when
// stderr did not take it in time).
int write_notice(Session& s, std::string text) {
    if (!s.err->write(std::move(text))) return EIO;
    if (!s.err->wait_until(Clock::now() + kNoticeWait)) return EAGAIN;
    return s.err->take_result().value_or(EIO);
}

CliResult attached(Session& s) {
    auto& ws = s.ws;
    auto detach = [&]() -> CliResult {
        ws.close();
        const int err = write_notice(s, "\r\nDetached.\n");
        s.release();
        // A stderr that does not drain would not take the failure's report either.
        if (err == EAGAIN) std::_Exit(1);
        if (err) out::fail_write("stderr", err);
        return {};
    };
    // While the VM's last message is being written to stdout, the next one is read but not
    // taken: the VM is held back instead of memory growing, and everything else is still served.
    bool printing = false;
    // A send found the peer gone: nothing more is sent, and the session ends once the read side
    // has delivered what the peer sent before it left.
    std::optional<Clock::time_point> gone_until;
    std::optional<Clock::time_point> last_sent;  // when a send last finished
    ws.start_read();
    for (;;) {
        if (g_interrupted.exchange(false)) return detach();
        const auto now = Clock::now();

        if (printing) {
            if (const auto result = s.out->take_result()) {
                printing = false;
                if (*result) {
                    ws.close();
                    s.release();
                    return cli_error(ErrorKind::Failure, std::string("failed printing to stdout: ") + std::strerror(*result));
                }
            }
        }
        if (!printing) {
            if (auto message = ws.take_read()) {
                if (!*message) return detach();  // the server closed, or the connection broke
                if ((*message)->kind == net::WsMessageKind::Close) return detach();
                if ((*message)->kind == net::WsMessageKind::Binary && !(*message)->data.empty()) {
                    (void)s.out->write(std::move((*message)->data));
                    printing = true;
                }
            }
        }
        ws.start_read();

        if (auto sent = ws.take_send(); sent && *sent) {
            last_sent = now;
        } else if (sent) {
            if (!sent->error().closed) {
                s.release();
                return cli_error(ErrorKind::Network, "console send failed: " + sent->error().text);
            }
            if (!gone_until) gone_until = now + kGoneWait;
        }
        // The request is looked at before the queue: a chunk queued ahead of it is then sure to
        // be seen.
        const auto detach_at = s.channel->detach_requested();
        bool input_done = false;
        if (!gone_until && !ws.sending()) {
            if (auto chunk = s.channel->try_receive()) {
                (void)ws.start_send(std::move(*chunk));
            } else {
                input_done = true;
            }
        }
        // After a Ctrl-], what was read before it goes first, within the grace.
        std::optional<Clock::time_point> detach_by;
        if (detach_at)
            detach_by = std::min(std::max(*detach_at, last_sent.value_or(*detach_at)) + kDetachGrace,
                                 *detach_at + kDetachLimit);
        if (detach_by && (input_done || gone_until || now >= *detach_by)) return detach();
        if (gone_until && !printing && now >= *gone_until) return detach();

        std::chrono::milliseconds wait = kLoopWait;
        for (const auto until : {detach_by, gone_until})
            if (until)
                wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*until - now), std::chrono::milliseconds(0), wait);
        net::FdWait fds[] = {{.fd = s.wake_read}};
        ws.wait(fds, wait);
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
    std::string url(api_base);
    if (const auto n = scheme_length(api_base); n > 0 && api_base.substr(n).starts_with("://")) {
        const std::string scheme = ascii_lower(api_base.substr(0, n));
        if (scheme == "https") url = "wss" + url.substr(n);
        else if (scheme == "http") url = "ws" + url.substr(n);
    }
    return url + std::string(path);
}

CliResult attach_console(const ApiClient& client, std::string_view project, std::string_view vm_id,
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
    auto fail_setup = [&](std::string why) {
        ws->close();
        session.release();
        return cli_error(ErrorKind::Failure, "cannot set up the console: " + why);
    };
    int pipe_fds[2];
    if (const int err = platform::make_self_pipe(pipe_fds)) return fail_setup(std::strerror(err));
    session.wake_read = pipe_fds[0];
    session.wake_write = pipe_fds[1];
    if (auto watched = ws->watch(session.wake_read); !watched) return fail_setup(watched.error());
    for (auto [fd, writer] : {std::pair{STDOUT_FILENO, &session.out}, std::pair{STDERR_FILENO, &session.err}}) {
        auto started = OutputWriter::start(fd, wake_loop);
        if (!started) return fail_setup("cannot start an output thread: " + started.error());
        writer->emplace(std::move(*started));
    }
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
