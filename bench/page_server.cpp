// bench/logs' HTTP server: answers GET and POST requests by path with canned bodies held in memory, so
// that a large page reaches the client at loopback speed and the figure measures the client.
//
//     bench_page_server --route PATH STATUS FILE [STATUS FILE]... [--route ...]
//
// A route hands out its replies in order and repeats the last one. The server prints its port
// on the first line of stdout and serves until it is killed; a request that no route expects
// gets a 404 and a line "unexpected request: ..." on stderr.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// head is built once at startup with a Content-Length taken from body, so serve writes head and
// then body without reformatting anything.
struct Reply {
    int status = 200;
    std::string head;  // status line and headers
    std::string body;
};

// next indexes the reply to hand out, and it stops at the last index, so the last reply repeats
// forever.
struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
};

// Filled by main before any thread starts; afterwards every connection thread advances next
// through take under routes_lock.
std::map<std::string, Route> routes;
std::mutex routes_lock;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_page_server: %s\n", message.c_str());
    std::exit(2);
}

// Gives the reply for an exact path match, or nullptr. With three replies, successive calls give
// indices 0, 1, 2, 2, 2. The returned pointer stays valid because the map and its vectors never
// change after startup, and main guarantees that no route is empty.
const Reply* take(const std::string& path) {
    std::lock_guard lock(routes_lock);
    auto it = routes.find(path);
    if (it == routes.end()) return nullptr;
    Route& r = it->second;
    const Reply* reply = &r.replies[r.next];
    if (r.next + 1 < r.replies.size()) ++r.next;
    return reply;
}

// Loops because write may send fewer bytes than asked. It retries on EINTR and reports false on an
// error or a zero-length write.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ASCII-only lowering, so header names match whatever their case.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// Serves one keep-alive connection until the client closes it.
void serve(int fd) {
    // in keeps any bytes read past one request, so pipelined requests on the same connection are
    // served in turn.
    std::string in;
    char buf[16384];
    for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            // A header block over 64 KiB with no blank line closes the connection.
            if (in.size() > 65536) return (void)::close(fd);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return (void)::close(fd);
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        // The request line must be METHOD SP TARGET SP ...; if either space is missing, the
        // connection is closed.
        const std::size_t sp1 = head.find(' ');
        const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return (void)::close(fd);
        const std::string method = head.substr(0, sp1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string lhead = lower(head);
        // 17 is the length of "\r\ncontent-length:". The body is read and dropped so that it is
        // not taken for the next request's head.
        if (const auto at = lhead.find("\r\ncontent-length:"); at != std::string::npos) {
            std::size_t length = std::strtoull(lhead.c_str() + at + 17, nullptr, 10);
            while (in.size() < length) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return (void)::close(fd);
                in.append(buf, static_cast<std::size_t>(n));
            }
            in.erase(0, length);
        }
        // The query string is cut off before the route lookup, and methods other than GET and POST
        // always get a 404.
        const Reply* reply = method == "GET" || method == "POST" ? take(target.substr(0, target.find('?'))) : nullptr;
        if (reply == nullptr) {
            std::fprintf(stderr, "unexpected request: %s %s\n", method.c_str(), target.c_str());
            static const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            if (!send_all(fd, missing.data(), missing.size())) return (void)::close(fd);
            // A 404 keeps the connection open for the next request.
            continue;
        }
        if (!send_all(fd, reply->head.data(), reply->head.size()) ||
            !send_all(fd, reply->body.data(), reply->body.size()))
            return (void)::close(fd);
        if (lhead.find("\r\nconnection: close") != std::string::npos) return (void)::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a peer that has gone away makes write fail instead of
    // killing the server.
    std::signal(SIGPIPE, SIG_IGN);
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--route") {
            if (i + 1 >= argc) die("--route needs a path");
            path = argv[++i];
            // Creates the route even before it has a reply, so the check below catches a --route
            // with no STATUS FILE pair.
            routes[path];
            continue;
        }
        if (path.empty() || i + 1 >= argc) die("usage: --route PATH STATUS FILE [STATUS FILE]...");
        Reply reply;
        reply.status = std::atoi(argv[i]);
        std::ifstream file(argv[++i], std::ios::binary);
        if (!file) die(std::string("cannot read ") + argv[i]);
        reply.body.assign(std::istreambuf_iterator<char>(file), {});
        // The reason phrase is "OK" for 200 and "Status" for every other code.
        reply.head = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Status") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                     "\r\n\r\n";
        routes[path].replies.push_back(std::move(reply));
    }
    for (const auto& [p, r] : routes)
        if (r.replies.empty()) die("route " + p + " has no reply");

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the value-initialised addr, so the kernel picks one; getsockname
    // then reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die(std::strerror(errno));
    // Flushed at once so a process reading the pipe learns the port before any request.
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die(std::strerror(errno));
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One detached thread per connection; take serialises their access to the routes.
        std::thread(serve, fd).detach();
    }
}
