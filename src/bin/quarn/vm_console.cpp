#include "vm_console.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "helpers.hpp"
#include "net/websocket.hpp"
#include "term.hpp"
#include "util.hpp"

namespace quarn {

namespace {

constexpr char kDetachByte = 0x1D;  // Ctrl-]
// Size of one stdin read, so each queued chunk holds at most 1024 bytes.
constexpr std::size_t kChunkBytes = 1024;
// Channel capacity: once 64 chunks are waiting, the stdin pump blocks in send until the loop takes
// one.
constexpr std::size_t kChannelChunks = 64;
// Chunks sent before the socket is read again, so that endless input cannot starve the
// VM's output.
constexpr int kDrainChunks = 16;
// Bounds each socket read, so the loop checks interrupts and input at least four times a second;
// wake() cuts a read shorter.
constexpr auto kReadTimeout = std::chrono::milliseconds(250);

// Set by the signal handler and cleared with exchange in the loop, so each interrupt is acted on
// once.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler only sets the flag, and the loop decides to detach; SA_RESTART resumes the system
// calls that it covers instead of failing them with EINTR.
void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_console_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(sig, &sa, nullptr);
}

// Everything that must be undone on every way out once the session is attached.
struct Session {
    // Borrowed from run_vm_console, whose socket is declared before the Session and so outlives
    // it.
    net::WebSocket& ws;
    // Shared with the stdin thread, which may outlive the Session.
    std::shared_ptr<InputChannel> channel;
    std::optional<SavedTerminal> saved;

    // Safe to run twice (explicit call, then destructor): saved is reset after restoring. Closing
    // the receiver clears the notify hook and makes blocked and later sends return false.
    void release() {
        if (channel) channel->close_receiver();
        if (saved) restore_terminal(*saved);
        saved.reset();
    }
    ~Session() { release(); }
};

// Each round sends up to kDrainChunks queued chunks, then does one socket read; a timeout or a
// wake starts the next round, and a closed or failed socket is treated as a normal detach.
CliResult attached(Session& s) {
    auto& ws = s.ws;
    // Writes "\r\n" because the terminal is still raw when the message prints; release comes after
    // it.
    auto detach = [&]() -> CliResult {
        ws.close();
        (void)out::try_write_stderr("\r\nDetached.\n");
        s.release();
        return {};
    };
    for (;;) {
        for (int n = 0; n < kDrainChunks; ++n) {
            if (g_interrupted.exchange(false)) return detach();
            auto chunk = s.channel->try_receive();
            if (!chunk) break;
            // The whole chunk goes, the bytes before the detach byte included.
            if (chunk->find(kDetachByte) != std::string::npos) return detach();
            // The callback lets a signal abort a blocked send; that failure is then treated as a
            // detach, not a network error.
            auto sent = ws.send_binary(*chunk, [] { return g_interrupted.load(); });
            if (!sent) {
                if (g_interrupted.exchange(false)) return detach();
                s.release();
                return cli_error(ErrorKind::Network, "console send failed: " + sent.error());
            }
        }
        // Checked again after draining, so a signal that arrived while sending ends the session
        // before a read of up to 250 ms starts.
        if (g_interrupted.exchange(false)) return detach();
        auto message = ws.read();
        if (message) {
            // Frames other than binary ones are not printed.
            if (message->kind != net::WsMessageKind::Binary) continue;
            if (const int err = out::try_write_stdout(message->data)) {
                ws.close();
                s.release();
                return cli_error(ErrorKind::Failure, std::string("failed printing to stdout: ") + std::strerror(err));
            }
            continue;
        }
        switch (message.error().kind) {
            case net::WsReadError::TimedOut:
            case net::WsReadError::Woken:
                continue;
            case net::WsReadError::Closed:
            case net::WsReadError::Failed:
                return detach();
        }
    }
}

}  // namespace

// Does only a store on a lock-free atomic, which is permitted in a signal handler.
extern "C" void on_console_interrupt(int) { g_interrupted.store(true); }

// The notify hook runs under the lock and wakes the socket's read, so a new chunk goes out without
// waiting for the read timeout.
bool InputChannel::send(std::string chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return receiver_gone_ || chunks_.size() < capacity_; });
    if (receiver_gone_) return false;
    chunks_.push_back(std::move(chunk));
    if (notify_) notify_();
    return true;
}

void InputChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
}

// Never blocks, because the loop polls it between reads; taking a chunk wakes one blocked sender.
std::optional<std::string> InputChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return chunk;
}

// Senders are woken after the lock is released; they see receiver_gone_ and return false.
void InputChannel::close_receiver() {
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        notify_ = nullptr;
        chunks_.clear();
    }
    room_.notify_all();
}

void InputChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

// Runs on its own thread. It retries on EINTR and stops at end of file, on a read error or when
// the receiver is gone.
void console_stdin_pump(InputChannel& channel, int fd) {
    char buf[kChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!channel.send(std::string(buf, static_cast<std::size_t>(n)))) break;
    }
    channel.close_sender();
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
    if (api_base.starts_with("https://")) {
        url = "wss://" + std::string(api_base.substr(8));
    } else if (api_base.starts_with("http://")) {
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

    // expiresIn is passed on as the server sent it, and is null when absent.
    if (ctx.json) {
        JsonValue expires = nullptr;
        if (answer->is_object())
            if (auto it = answer->find("expiresIn"); it != answer->end()) expires = *it;
        emit_ok(ctx, JsonValue{{"expiresIn", expires}, {"id", vm_id}, {"url", *path}});
        return {};
    }

    const std::string url = console_ws_url(client.base, *path);
    out::write_stderr("Attaching to the serial console of " + escape_controls(vm_ref.empty() ? vm_id : vm_ref) +
                      " \u2014 Ctrl-] to detach.\n");
    // Uses the HTTP client's timeout, or 30 s when that is zero or less.
    auto ws = net::WebSocket::connect(url, {.timeout = client.http.options().timeout.count() > 0
                                                           ? client.http.options().timeout
                                                           : std::chrono::milliseconds(std::chrono::seconds(30))});
    if (!ws) return cli_error(ErrorKind::Network, "console attach failed: " + ws.error());
    ws->set_read_timeout(kReadTimeout);

    // Installed before raw mode and the pump start, so from then on a signal sets the flag instead
    // of ending the process with the terminal left raw.
    install_interrupt_handlers();
    Session session{*ws, std::make_shared<InputChannel>(kChannelChunks), enable_raw_mode(STDIN_FILENO)};
    session.channel->set_notify([&ws] { ws->wake(); });
    try {
        // Detached: at the end the thread may still wait in its read, and the process
        // exits without it. It holds the channel, never the connection.
        std::thread([channel = session.channel] { console_stdin_pump(*channel, STDIN_FILENO); }).detach();
    } catch (const std::system_error& e) {
        ws->close();
        session.release();
        return cli_error(ErrorKind::Failure, std::string("cannot start the console's input thread: ") + e.what());
    }
    return attached(session);
}

}  // namespace quarn
