// The console's input side: the bounded channel from the stdin thread to the socket loop,
// and the stdin thread's body.
#include "vm/console.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace quarn {

namespace {

constexpr char kDetachByte = 0x1D;  // Ctrl-]
constexpr std::size_t kChunkBytes = 1024;

}  // namespace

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

std::optional<std::string> InputChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return chunk;
}

void InputChannel::close_receiver() {
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        notify_ = nullptr;
        chunks_.clear();
    }
    room_.notify_all();
}

void InputChannel::request_detach() {
    std::lock_guard lock(mutex_);
    if (!detach_at_) detach_at_ = std::chrono::steady_clock::now();
    if (notify_) notify_();
}

std::optional<std::chrono::steady_clock::time_point> InputChannel::detach_requested() {
    std::lock_guard lock(mutex_);
    return detach_at_;
}

void InputChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void console_stdin_pump(InputChannel& channel, int fd) {
    char buf[kChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Left non-blocking by another program: not the end of input, only nothing yet.
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
            continue;
        }
        if (n <= 0) break;
        // Seen as it is read, however much input waits for the VM; the whole chunk goes, the
        // chunks before it are still sent.
        if (std::memchr(buf, kDetachByte, static_cast<std::size_t>(n)) != nullptr) {
            channel.request_detach();
            break;
        }
        if (!channel.send(std::string(buf, static_cast<std::size_t>(n)))) break;
    }
    channel.close_sender();
}

}  // namespace quarn
