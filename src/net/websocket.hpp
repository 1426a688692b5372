// A small WebSocket client (ws:// and wss://) for the VM console: connect, read one message
// with a bounded wait that another thread can cut short, send binary messages, close.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
    TimedOut,  // nothing arrived within the wait
    Woken,     // wake() was called (by the input side) before anything arrived
    Closed,    // the peer closed the connection, orderly or not
    Failed,    // any other error (protocol, TLS, I/O)
};

struct WsReadFailure {
    WsReadError kind = WsReadError::Failed;
    std::string text;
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

    // How long read() waits for a message.
    void set_read_timeout(std::chrono::milliseconds timeout);

    // One message, or why none: a read that times out or is woken leaves the connection usable.
    std::expected<WsMessage, WsReadFailure> read();

    // Sends one binary message. `give_up` is asked between turns of at most the read time-out
    // while the peer does not take the bytes; when it answers true the send fails.
    std::expected<void, std::string> send_binary(std::string_view bytes, const std::function<bool()>& give_up = {});

    // Sends a close frame without a code or reason and drops the connection without
    // waiting for the peer's answer. Errors are ignored.
    void close();

    // Makes a read() that is waiting, or the next one, return Woken at once. Safe to call
    // from another thread while this object is alive.
    void wake();

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::net
