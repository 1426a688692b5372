// A small HTTP listener on 127.0.0.1 that receives the browser's sign-in callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::net {

// One accepted connection with the request bytes it sent; closed when destroyed.
class LoopbackConnection {
public:
    LoopbackConnection(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    ~LoopbackConnection();

    // What the client sent: up to the end of its header block, or the size limit.
    const std::string& request() const { return request_; }

    // Writes the whole response (a failure is ignored) and closes the connection.
    void respond(std::string_view response);

private:
    int fd_ = -1;
    std::string request_;
};

class LoopbackListener {
public:
    static constexpr std::size_t kMaxRequest = 8192;

    // Listens on 127.0.0.1 at a port the system chooses. The error is the system's text.
    static std::expected<LoopbackListener, std::string> open();

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    std::expected<std::uint16_t, std::string> port() const;

    // Waits, without limit, for the next connection that sends a request. Connections
    // are served side by side, so a browser's idle pre-connection does not hold up
    // the real request; one that sends nothing within `read_timeout`, or fails, is
    // dropped. The error (the system's text) is a failure to accept.
    std::expected<LoopbackConnection, std::string> next_request(std::chrono::milliseconds read_timeout);

    void close();

private:
    struct Pending {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string data;
        bool complete = false;  // a whole request, waiting to be handed over
    };

    explicit LoopbackListener(int fd) : fd_(fd) {}
    void drop_pending();

    int fd_ = -1;
    std::vector<Pending> pending_;
};

// True once `data` holds a complete request header block (or the size limit is reached).
bool request_complete(std::string_view data);

}  // namespace quarn::net
