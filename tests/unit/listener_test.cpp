/*
 * Drives LoopbackListener over real TCP connections to 127.0.0.1. open binds a port, and
 * next_request returns a connection whose header block has arrived. request gives its bytes, and
 * respond writes an answer after which the client reads end of stream. The helpers connect, send
 * and read until close. The cases cover a header sent in two parts, an idle connection ahead of
 * the real one, a client that leaves silently, a caller that asks late, and another loopback
 * address being refused.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/listener.hpp"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ASSERT_EQ inside a helper returns only from the helper: a short send records a failure but the
// calling test goes on.
void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), 0), (ssize_t)text.size()); }

// recv gives 0 on an orderly close, so this returns only once the listener ends the connection or
// recv fails.
std::string read_to_end(int fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(LoopbackListener, RequestCompleteness) {
    // A header block ends at a blank line, with CRLF or bare LF endings; a text of kMaxRequest
    // bytes counts as complete even without one.
    EXPECT_FALSE(request_complete("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(request_complete("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(request_complete("GET / HTTP/1.0\n\n"));
    EXPECT_TRUE(request_complete(std::string(LoopbackListener::kMaxRequest, 'a')));
}

TEST(LoopbackListener, IdleConnectionDoesNotHoldUpTheRequest) {
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l) << l.error();
    const auto port = l->port();
    ASSERT_TRUE(port);

    const int idle = connect_to(*port);  // like a browser's speculative pre-connection
    ASSERT_GE(idle, 0);
    const int real = connect_to(*port);
    ASSERT_GE(real, 0);
    // The header block arrives in two pieces; the listener waits for its end.
    std::thread writer([&] {
        send_text(real, "GET /callback/x?token=1 HTTP/1.1\r\n");
        // The pause lets the listener see the request line alone before the rest arrives.
        std::this_thread::sleep_for(50ms);
        send_text(real, "Host: 127.0.0.1\r\n\r\n");
    });

    const auto start = std::chrono::steady_clock::now();
    auto conn = l->next_request(5s);
    writer.join();
    ASSERT_TRUE(conn) << conn.error();
    // Well under the 5s deadline, so the idle connection accepted first was not waited on until
    // its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(conn->request(), "GET /callback/x?token=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    conn->respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(read_to_end(real), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::close(real);
    ::close(idle);
}

TEST(LoopbackListener, SilentAndVanishingConnectionsAreDropped) {
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l);
    const auto port = *l->port();
    const int silent = connect_to(port);
    const int gone = connect_to(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(gone, 0);
    ::close(gone);  // connects and leaves without a byte
    // The late client connects 400ms in, after the 200ms given to next_request, and its request is
    // still expected.
    std::thread late([&] {
        std::this_thread::sleep_for(400ms);
        const int fd = connect_to(port);
        send_text(fd, "GET /late HTTP/1.1\r\n\r\n");
        EXPECT_EQ(read_to_end(fd), "bye");
        ::close(fd);
    });
    auto conn = l->next_request(200ms);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request(), "GET /late HTTP/1.1\r\n\r\n");
    conn->respond("bye");
    // Joined only after respond, as the thread blocks reading until the listener closes its side.
    late.join();
    // The silent one was closed by its time-out.
    EXPECT_EQ(read_to_end(silent), "");
    ::close(silent);
}

TEST(LoopbackListener, RequestsThatArrivedInTimeSurviveALateCaller) {
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l);
    const auto port = *l->port();
    const int a = connect_to(port);
    const int b = connect_to(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);  // both accepted by now
        send_text(a, "GET /a HTTP/1.1\r\n\r\n");
        send_text(b, "GET /b HTTP/1.1\r\n\r\n");
    });
    // Either a or b may come back first; the set comparison below ignores the order.
    auto first = l->next_request(300ms);
    writer.join();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(500ms);  // past both read deadlines
    // Should the listener lose the second request, this one comes in its place.
    std::thread late([&] {
        // The late request comes after 1s, so the expected set holds only if the second call
        // returns the request read earlier.
        std::this_thread::sleep_for(1s);
        const int fd = connect_to(port);
        send_text(fd, "GET /late HTTP/1.1\r\n\r\n");
        ::close(fd);
    });
    auto second = l->next_request(300ms);
    late.join();
    ASSERT_TRUE(second);
    std::set<std::string> got = {first->request(), second->request()};
    EXPECT_EQ(got, (std::set<std::string>{"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}));
    ::close(a);
    ::close(b);
}

TEST(LoopbackListener, BindsLoopbackOnly) {
    auto l = LoopbackListener::open();
    ASSERT_TRUE(l);
    // Another local address of the host must not reach it; 127.0.0.2 is loopback on Linux
    // but a different address, so a wildcard bind would accept there and ours must not.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*l->port());
    addr.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

}  // namespace
}  // namespace quarn::net
