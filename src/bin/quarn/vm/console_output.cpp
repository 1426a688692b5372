// The console's output side: blocking writes on a thread of their own.
#include "vm/console.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace quarn {

// Shared by the OutputWriter handle and the detached thread, and touched only under `mutex`.
// `busy` is set by write and cleared by run. `result` stays set until take_result clears it, and
// while it is set write refuses new data, so each write's outcome must be taken before the next
// one is handed over.
struct OutputWriter::State {
    int fd = -1;
    std::function<void()> notify;
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    bool busy = false;
    bool stopped = false;
    std::optional<int> result;
};

namespace {

// 0 or the errno. A descriptor that another program left non-blocking is waited on.
int write_all(int fd, std::string_view data) {
    // Partial writes shrink the view until all of it is written. A zero return becomes EIO so the
    // loop cannot spin forever. EAGAIN waits on POLLOUT with no timeout, then retries the write.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

void OutputWriter::run(State& st) {
    std::unique_lock lock(st.mutex);
    for (;;) {
        // Stopped is checked before busy. A stop that arrives while data is queued but not yet
        // taken ends the thread without writing that data.
        st.changed.wait(lock, [&] { return st.busy || st.stopped; });
        if (st.stopped) return;
        const std::string data = std::move(st.data);
        // The lock is released for the write itself, so busy, write, take_result and wait_until
        // never block behind a slow descriptor.
        lock.unlock();
        const int err = write_all(st.fd, data);
        lock.lock();
        // Busy and result change together under the lock, and notify_all wakes a caller blocked in
        // wait_until.
        st.busy = false;
        st.result = err;
        if (st.notify) st.notify();
        st.changed.notify_all();
    }
}

std::expected<OutputWriter, std::string> OutputWriter::start(int fd, std::function<void()> notify) {
    auto state = std::make_shared<State>();
    state->fd = fd;
    state->notify = std::move(notify);
    try {
        // The thread holds the state, never the session: it may outlive both.
        std::thread([state] { run(*state); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return OutputWriter(std::move(state));
}

bool OutputWriter::write(std::string data) {
    std::lock_guard lock(state_->mutex);
    if (state_->busy || state_->result || state_->stopped) return false;
    state_->data = std::move(data);
    state_->busy = true;
    state_->changed.notify_all();
    return true;
}

bool OutputWriter::busy() {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

std::optional<int> OutputWriter::take_result() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->result, std::nullopt);
}

bool OutputWriter::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] { return !state_->busy; });
}

void OutputWriter::stop() {
    // A moved-from writer has a null state_, so stop on it does nothing.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->notify = nullptr;
    state_->changed.notify_all();
}

}  // namespace quarn
