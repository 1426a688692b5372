/*
 * Tests for the VM console parts: checking the console path the API hands back, building the
 * WebSocket URL from the API base, parsing ws and wss URLs, the bounded InputChannel that carries
 * input chunks from a sender to the receiver, and OutputWriter, which writes one buffer at a time
 * on its own thread. The channel and writer tests use real threads and pipes. They sleep briefly
 * so a sender or writer can block before the other side acts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include "net/websocket.hpp"
#include "vm/console.hpp"

namespace quarn {
namespace {

// Only paths that start with '/' and hold printable ASCII pass; spaces, tabs, control bytes, DEL
// and non-ASCII bytes are refused.
TEST(VmConsole, TicketPaths) {
    struct Case {
        std::string_view path;
        bool ok;
    } cases[] = {
        {"/console/t1?x=1", true}, {"//elsewhere/x", true},  // stays a path on the API host
        {"", false},  {"console", false},  {"@evil/x", false}, {"ws://evil/x", false},
        {"/a b", false}, {"/a\tb", false}, {"/a\r\n", false}, {"/a\x7f", false}, {"/\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_console_path(c.path), c.ok) << c.path;
}

// Trailing slashes of the base are dropped before the path is appended. https and http map to wss
// and ws in any case, the host keeps its case, and other schemes pass through unchanged.
TEST(VmConsole, WebSocketUrls) {
    struct Case {
        std::string_view base, want;
    } cases[] = {
        {"https://api.example///", "wss://api.example/c/1"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/c/1"},
        {"https://api.example/prefix", "wss://api.example/prefix/c/1"},
        {"ftp://odd", "ftp://odd/c/1"},
        {"HTTPS://Api.Example/", "wss://Api.Example/c/1"},  // the scheme in any case
        {"Http://h:1", "ws://h:1/c/1"},
    };
    for (const auto& c : cases) EXPECT_EQ(console_ws_url(c.base, "/c/1"), c.want) << c.base;
}

// The brackets of an IPv6 host are stripped, the fragment is left out of target, and a missing
// port and path default to 80 and '/'. User info, port 0, ports above 65535, non-digit ports and
// unbalanced brackets are refused.
TEST(VmConsole, ParseWsUrl) {
    auto u = net::parse_ws_url("wss://[::1]:8443/c/1?t=2#frag");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->tls);
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->target, "/c/1?t=2");
    u = net::parse_ws_url("ws://h");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->port, "80");
    EXPECT_EQ(u->target, "/");
    for (std::string_view bad : {"http://h/", "ws://", "ws://u@h/", "ws://h:0/", "ws://h:65536/", "ws://h:8x/",
                                 "ws://[::1/", "ws://[::1]x/"}) {
        EXPECT_FALSE(net::parse_ws_url(bad)) << bad;
    }
}

// With capacity 2 the third send blocks until try_receive frees a slot. notify runs once per
// accepted send: 3 after a, b and c, and 5 after d and e, while the refused f and g add none.
TEST(VmConsole, ChannelIsBoundedAndReleasesItsSender) {
    InputChannel ch(2);
    int notified = 0;
    ch.set_notify([&] { ++notified; });
    EXPECT_TRUE(ch.send("a"));
    EXPECT_TRUE(ch.send("b"));
    std::atomic<int> third{-1};
    std::thread sender([&] { third = ch.send("c") ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(third.load(), -1);  // waits for room
    EXPECT_EQ(ch.try_receive(), "a");
    sender.join();
    EXPECT_EQ(third.load(), 1);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(ch.try_receive(), "b");
    EXPECT_EQ(ch.try_receive(), "c");
    EXPECT_EQ(ch.try_receive(), std::nullopt);

    // A sender waiting on a full channel is let go when the receiver leaves.
    EXPECT_TRUE(ch.send("d"));
    EXPECT_TRUE(ch.send("e"));
    std::thread blocked([&] { third = ch.send("f") ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // close_receiver wakes the blocked sender with false, and every later send fails as well.
    ch.close_receiver();
    blocked.join();
    EXPECT_EQ(third.load(), 0);
    EXPECT_FALSE(ch.send("g"));
    EXPECT_EQ(notified, 5);
}

// A detach request drops no queued chunks. detach_requested reports the time of the first request,
// no earlier than the moment taken before it, and a second request leaves that time unchanged.
TEST(VmConsole, DetachRequestComesAfterTheChunksBeforeIt) {
    InputChannel ch(4);
    EXPECT_TRUE(ch.send("a"));
    EXPECT_TRUE(ch.send("b"));
    EXPECT_FALSE(ch.detach_requested());
    const auto before = std::chrono::steady_clock::now();
    ch.request_detach();
    const auto at = ch.detach_requested();
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before);
    ch.request_detach();  // the first request's time stays
    EXPECT_EQ(ch.detach_requested(), at);
    EXPECT_EQ(ch.try_receive(), "a");
    EXPECT_EQ(ch.try_receive(), "b");
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

// 200000 bytes exceed the pipe's buffer, so the writer thread stays inside write until the test
// reads. Meanwhile a second write is refused and a 20 ms wait_until reports not done. take_result
// gives the outcome once (0 on success, then nullopt), and the callback ran once for the one
// finished write.
TEST(VmConsole, OutputWriterWritesInFullOneAtATime) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> notified{0};
    auto writer = OutputWriter::start(fds[1], [&] { ++notified; });
    ASSERT_TRUE(writer) << writer.error();
    const std::string data(200000, 'q');  // more than the pipe holds: the thread waits for the reader
    ASSERT_TRUE(writer->write(data));
    EXPECT_FALSE(writer->write("x"));  // one at a time
    EXPECT_FALSE(writer->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_TRUE(writer->busy());
    std::string got;
    char buf[65536];
    while (got.size() < data.size()) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(writer->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(got, data);
    EXPECT_EQ(writer->take_result(), 0);
    EXPECT_EQ(writer->take_result(), std::nullopt);
    EXPECT_EQ(notified.load(), 1);
    ::close(fds[0]);
    ::close(fds[1]);

    // With fd -1 both start and write succeed; the EBADF appears only through take_result, and
    // after stop write is refused.
    auto broken = OutputWriter::start(-1, [] {});
    ASSERT_TRUE(broken);
    ASSERT_TRUE(broken->write("x"));
    EXPECT_TRUE(broken->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(broken->take_result(), EBADF);
    broken->stop();
    EXPECT_FALSE(broken->write("y"));
    writer->stop();
}

}  // namespace
}  // namespace quarn
