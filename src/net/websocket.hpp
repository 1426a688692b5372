// A small WebSocket client (ws:// and wss://) for the VM console: connect, then read and send
// at the same time on an event loop that also watches the caller's descriptors, close.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::net {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // the default port of the scheme when the URL has none
    std::string target;  // path and query, "/" when empty
};
// Absent when the URL is not ws:// or wss:// with a host, or has a user part.
std::optional<WsUrl> parse_ws_url(std::string_view url);

enum class WsMessageKind { Binary, Text, Ping, Pong, Close };

struct WsMessage {
    WsMessageKind kind = WsMessageKind::Binary;
    std::string data;
};

enum class WsReadError {
    Closed,  // the peer closed the connection, orderly or not
    Failed,  // any other error (protocol, TLS, I/O)
};

struct WsReadFailure {
    WsReadError kind = WsReadError::Failed;
    std::string text;
};

struct WsSendFailure {
    bool closed = false;  // the peer closed or went away: no fault of the sender's
    std::string text;
};

// A descriptor that wait() watches for readiness; `ready` is its answer.
struct FdWait {
    int fd = -1;
    bool write = false;
    bool ready = false;
};

struct WsConnectOptions {
    // Bounds name resolution, the TCP connection, TLS and the handshake together.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class WebSocket {
public:
    // Connects and completes the handshake. TLS verifies the chain (SSL_CERT_FILE and
    // SSL_CERT_DIR when set, else the system's roots) and the host name, and sends SNI.
    static std::expected<WebSocket, std::string> connect(std::string_view url, WsConnectOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // The connection is driven by wait(): one read and one send may be pending at once,
    // each finishing without waiting for the other.

    // Starts reading the next message, unless a read is pending or its result not yet taken.
    void start_read();
    // The message of a finished read, or why none came; absent while none has finished.
    // The peer's close frame is a Close message as soon as it is read, even while a send is
    // stuck. What the peer sent before it went away is read before a send's failure is
    // reported.
    std::optional<std::expected<WsMessage, WsReadFailure>> take_read();

    // Starts sending one binary message; false (and nothing sent) while a send is in flight.
    bool start_send(std::string bytes);
    // A send is in flight.
    bool sending() const;
    // The outcome of a finished send; absent while none has finished.
    std::optional<std::expected<void, WsSendFailure>> take_send();

    // Prepares the watch of a descriptor that wait() will be given, so that a failure (no
    // descriptor left) is known at once; the error is the system's text.
    std::expected<void, std::string> watch(int fd, bool write = false);

    // Turns the connection until a read or send finishes, one of `fds` is ready, or
    // `timeout` passes. A descriptor that cannot be polled (a regular file) is always ready;
    // one that cannot be watched at all (see watch()) never is. The descriptors' flags are
    // left as they are.
    void wait(std::span<FdWait> fds, std::chrono::milliseconds timeout);

    // Sends a close frame without a code or reason and drops the connection without
    // waiting for the peer's answer. Bounded: a send the peer does not take is abandoned.
    // Errors are ignored.
    void close();

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::net
