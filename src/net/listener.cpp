#include "net/listener.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace quarn::net {
namespace {

// Beyond this many half-received requests the listener waits for one to finish or time out.
constexpr std::size_t kMaxPending = 32;

std::string sys_error(int err) { return std::strerror(err); }

// The opener and the browser it starts must not inherit the sockets.
void set_cloexec(int fd) {
    // A failure to set the flag is ignored; the socket still works.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Resetting to -1 makes a second call, and the destructor after respond, harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Only the head is awaited, never a body: a blank line, in CRLF or bare-LF form, ends it, and
// kMaxRequest bytes count as complete whatever they hold.
bool request_complete(std::string_view data) {
    return data.size() >= LoopbackListener::kMaxRequest || data.find("\r\n\r\n") != std::string_view::npos ||
           data.find("\n\n") != std::string_view::npos;
}

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), request_(std::move(other.request_)) {}

// The connection's own socket is closed before it takes over the other's.
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
        request_ = std::move(other.request_);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() { close_fd(fd_); }

// send may write only part of the reply, so the loop sends the rest; an interrupted call is
// retried, and an error, a zero write or the 10 s send time-out stops the loop.
void LoopbackConnection::respond(std::string_view response) {
    if (fd_ < 0) return;
    // A browser that stopped reading must not hold the login up for long.
    timeval tv{};
    tv.tv_sec = 10;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (!response.empty()) {
        const ssize_t n = ::send(fd_, response.data(), response.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        response.remove_prefix(static_cast<std::size_t>(n));
    }
    (void)::shutdown(fd_, SHUT_WR);
    close_fd(fd_);
}

// ---- LoopbackListener ----

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
    // Port 0 lets the kernel choose; port() reads the chosen one back.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::unexpected(sys_error(errno));
    set_cloexec(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(sys_error(err));
    }
    return LoopbackListener(fd);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {
    // Leaves the source with a defined empty list, so its destructor closes nothing that moved.
    other.pending_.clear();
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
        other.pending_.clear();
    }
    return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::drop_pending() {
    for (auto& p : pending_) close_fd(p.fd);
    pending_.clear();
}

void LoopbackListener::close() {
    drop_pending();
    close_fd(fd_);
}

std::expected<std::uint16_t, std::string> LoopbackListener::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(sys_error(errno));
    return ntohs(addr.sin_port);
}

std::expected<LoopbackConnection, std::string> LoopbackListener::next_request(std::chrono::milliseconds read_timeout) {
    using Clock = std::chrono::steady_clock;
    // A closed or moved-from listener fails with the text for EBADF.
    if (fd_ < 0) return std::unexpected(sys_error(EBADF));
    std::vector<pollfd> fds;
    for (;;) {
        // A request read in an earlier round goes first, whatever its deadline.
        if (auto it = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.complete; });
            it != pending_.end()) {
            LoopbackConnection conn(it->fd, std::move(it->data));
            pending_.erase(it);
            return conn;
        }

        fds.clear();
        // When full, the listening socket is not polled, so new connections wait in the kernel
        // backlog until a pending one ends.
        const bool accepting = pending_.size() < kMaxPending;
        if (accepting) fds.push_back({fd_, POLLIN, 0});
        // -1 waits without limit, which happens only when nothing is pending.
        int timeout_ms = -1;
        const auto now = Clock::now();
        for (const auto& p : pending_) {
            fds.push_back({p.fd, POLLIN, 0});
            // The added millisecond rounds up past the truncation: a deadline 2.4 ms away gives 2
            // + 1 = 3, so poll does not wake just before it. The result is clamped to 0 through
            // 1,000,000 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
            const int left_ms = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
            timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
        }

        const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error(errno));
        }

        // Read what every pending connection sent before any is expired: a caller that comes
        // back late must still find the requests that arrived in time.
        const std::size_t first = accepting ? 1 : 0;
        for (std::size_t i = first; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.fd == fds[i].fd; });
            if (it == pending_.end()) continue;
            char buf[kMaxRequest];
            // Reads only as much as fits in kMaxRequest in total; a full buffer is already
            // complete and never read again.
            const std::size_t room = kMaxRequest - it->data.size();
            ssize_t n;
            do {
                n = ::recv(it->fd, buf, room, 0);
            } while (n < 0 && errno == EINTR);
            // An error, or a close before any byte arrives, drops the connection; a close after
            // some bytes marks the request complete as it stands.
            if (n < 0 || (n == 0 && it->data.empty())) {
                close_fd(it->fd);
                pending_.erase(it);
                continue;
            }
            it->data.append(buf, static_cast<std::size_t>(n));
            if (n == 0 || request_complete(it->data)) it->complete = true;
        }

        // Drop the connections whose time is up and that sent no whole request.
        const auto after = Clock::now();
        std::erase_if(pending_, [&](Pending& p) {
            if (p.complete || p.deadline > after) return false;
            close_fd(p.fd);
            return true;
        });
        // The next round's first step returns the finished request before anything new is
        // accepted.
        if (std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.complete; })) continue;

        // At most one connection is accepted per round; it gets its own read deadline from now.
        if (accepting && (fds[0].revents & POLLIN)) {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                const int err = errno;
                // The client went away between connect and accept, or a signal came.
                if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK || err == EPROTO)
                    continue;
                return std::unexpected(sys_error(err));
            }
            set_cloexec(conn);
            pending_.push_back({conn, Clock::now() + read_timeout, {}});
        }
    }
}

}  // namespace quarn::net
