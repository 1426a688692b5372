// `vm console`: the console ticket, and the session that attaches the terminal to a VM's
// serial console over a WebSocket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "out.hpp"

namespace quarn {

// Fetches the ticket of the VM `vm_id` and, in human mode, attaches until a detach.
// `vm_ref` is what the attach notice names (the id when empty).
CliResult attach_console(const ApiClient& client, std::string_view project, std::string_view vm_id,
                         const OutputContext& ctx, std::string_view vm_ref = {});

// A ticket's "url" that may follow the API host: a path beginning with "/" and made of
// printable ASCII without spaces, so that it cannot change the host or the request line.
bool valid_console_path(std::string_view path);

// The API base without its trailing "/", its https:// or http:// (in any case) turned into
// wss:// or ws://, followed by the ticket's path.
std::string console_ws_url(std::string_view api_base, std::string_view path);

// Chunks of input from the stdin thread to the socket loop. Bounded: the sender waits
// while it is full, so input that never ends cannot grow memory.
class InputChannel {
public:
    explicit InputChannel(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room; false once the receiver is gone (the chunk is dropped).
    bool send(std::string chunk);
    // The sender is done (end of input): pending chunks stay readable.
    void close_sender();
    // A pending chunk, without waiting.
    std::optional<std::string> try_receive();
    // The receiver is gone: a waiting or later send fails, and `notify` is no longer called.
    void close_receiver();
    // The sender saw the detach byte and sends nothing more: the chunks queued before it are
    // still received, and the receiver learns at once when the request was made.
    void request_detach();
    std::optional<std::chrono::steady_clock::time_point> detach_requested();
    // Called, under the channel's lock, after each chunk is queued and on a detach request
    // (wakes the socket loop).
    void set_notify(std::function<void()> notify);

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<std::string> chunks_;
    std::size_t capacity_;
    bool receiver_gone_ = false;
    bool sender_gone_ = false;
    std::optional<std::chrono::steady_clock::time_point> detach_at_;
    std::function<void()> notify_;
};

// Writes to one descriptor on a thread of their own, each written in full with ordinary
// blocking writes: the socket loop never waits for a slow terminal or pipe, and the open file's
// flags, shared with the shell and with any other program writing there, are never changed.
// One write at a time. The thread is detached: it may still be in a write when the process ends.
class OutputWriter {
public:
    // Starts the thread; `notify` is called from it, under the writer's lock, when a write has
    // finished. The error is the system's text.
    static std::expected<OutputWriter, std::string> start(int fd, std::function<void()> notify);

    // Hands `data` over; false (and nothing written) while a write is under way or its
    // outcome not yet taken.
    bool write(std::string data);
    // A write is under way.
    bool busy();
    // The outcome of a finished write (0 or the errno); absent while none has finished.
    std::optional<int> take_result();
    // Waits at most until `deadline` for the write under way; true when none is left.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // The thread ends as soon as it is idle, and `notify` is no longer called.
    void stop();

private:
    struct State;
    explicit OutputWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void run(State& st);  // the thread's body
    std::shared_ptr<State> state_;
};

// The SIGINT (and SIGTERM, SIGHUP unless the process started with them ignored) handler of
// the console: sets the interrupt flag and wakes the socket loop, nothing else.
extern "C" void on_console_interrupt(int signal_number);

// The body of the stdin thread: reads of at most 1024 bytes from `fd`, one chunk each,
// until end of input, a read error, the receiver is gone or a read holds the detach byte
// (the chunk is dropped and a detach requested). A descriptor left non-blocking is waited on.
void console_stdin_pump(InputChannel& channel, int fd);

}  // namespace quarn
