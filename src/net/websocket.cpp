// The one file that includes asio, Beast and OpenSSL's TLS API: everything runs on one
// io_context turned by the calling thread, with one read kept pending between calls.
#include "net/websocket.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

// libc++ in C++23 has no std::result_of, which asio 1.74 uses unless told of invoke_result.
#ifndef BOOST_ASIO_HAS_STD_INVOKE_RESULT
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tls_shim.hpp"
#include "util/env.hpp"
#include "util/url.hpp"

namespace quarn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::optional<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const Authority a = split_authority(rest.substr(0, end));
    if (a.userinfo || !a.well_formed) return std::nullopt;
    out.host = std::string(host_name(a.host));
    if (out.host.empty()) return std::nullopt;
    if (!a.port || a.port->empty()) {
        out.port = out.tls ? "443" : "80";
    } else {
        if (a.port->size() > 5 || port_number(*a.port).value_or(0) == 0) return std::nullopt;
        out.port = *a.port;
    }
    if (target.starts_with("#")) target = {};
    target = target.substr(0, target.find('#'));
    out.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
    return out;
}

namespace {

bool peer_gone(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
           ec == asio::ssl::error::stream_truncated;
}

// The TCP socket under the WebSocket (and under TLS). A write that fails because the peer went
// away is held back until a read has met the end of the stream: Beast fails the whole stream at
// the first error it is given, and would throw away what the peer sent before it left, still
// waiting in the socket to be read.
class HeldSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit HeldSocket(asio::io_context& ioc) : socket_(ioc), gate_(ioc) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    tcp::socket& socket() { return socket_; }

    // Closes the socket; a held write finishes with its error.
    void close() {
        error_code ignored;
        socket_.close(ignored);
        end_of_reads();
    }
    friend void beast_close_socket(HeldSocket& s) { s.close(); }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto done, const Buffers& b) {
                socket_.async_read_some(b, [this, done = std::move(done)](const error_code& ec, std::size_t n) mutable {
                    if (ec) end_of_reads();
                    done(ec, n);
                });
            },
            handler, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto done, const Buffers& b) {
                socket_.async_write_some(b, [this, done = std::move(done)](const error_code& ec, std::size_t n) mutable {
                    if (!ec || reads_ended_ || !peer_gone(ec)) {
                        done(ec, n);
                        return;
                    }
                    gate_.expires_at(asio::steady_timer::time_point::max());
                    gate_.async_wait([done = std::move(done), ec, n](const error_code&) mutable { done(ec, n); });
                });
            },
            handler, buffers);
    }

private:
    void end_of_reads() {
        reads_ended_ = true;
        gate_.cancel();
    }

    tcp::socket socket_;
    asio::steady_timer gate_;
    bool reads_ended_ = false;
};

// Beast's closing handshake ends the TCP connection as it does for a bare socket.
template <class Handler>
void async_teardown(beast::role_type role, HeldSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<HeldSocket>;
using TlsWs = websocket::stream<asio::ssl::stream<HeldSocket>>;

HeldSocket& socket_of(PlainWs& ws) { return ws.next_layer(); }
HeldSocket& socket_of(TlsWs& ws) { return ws.next_layer().next_layer(); }

std::string host_header(const WsUrl& u) {
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    const bool default_port = u.port == (u.tls ? "443" : "80");
    return default_port ? host : host + ":" + u.port;
}

}  // namespace

struct WebSocket::Impl {
    // Declared first so that it outlives the streams whose abandoned handlers it holds.
    asio::io_context ioc{1};
    std::optional<asio::ssl::context> tls;
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    beast::flat_buffer buffer;

    // Bumped by every handler that finishes something wait() reports.
    std::uint64_t events = 0;
    bool reading = false;
    std::optional<std::expected<WsMessage, WsReadFailure>> ready;
    bool sending = false;
    bool send_idle = true;  // !sending, for run_until
    std::string send_bytes;  // kept alive while the send is in flight
    std::optional<std::expected<void, WsSendFailure>> sent;
    bool close_done = false;
    bool broken = false;
    // The peer's close frame has been seen. Beast answers it only once a send in flight has
    // finished, which a peer that reads nothing never lets happen: reported at once instead.
    bool close_seen = false;
    bool close_reported = false;

    // A caller's descriptor as the loop watches it: a duplicate, so that closing it here
    // leaves the caller's open; one per descriptor and direction.
    struct Watch {
        std::optional<asio::posix::stream_descriptor> d;
        int flags = -1;  // the open file's status flags as found
        bool waiting = false;
        bool ready = false;
        bool always_ready = false;  // not pollable (a regular file): operations on it do not wait
        int error = 0;  // why it cannot be watched (no descriptor left for the duplicate): never ready
    };
    std::map<std::pair<int, bool>, Watch> watches;

    template <class F>
    auto with_ws(F&& f) {
        return std::visit(
            [&](auto& s) {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                    std::abort();  // used before a connection exists
                } else {
                    return f(*s);
                }
            },
            ws);
    }

    void drop_socket() {
        broken = true;
        with_ws([](auto& s) { socket_of(s).close(); });
    }

    // Turns the loop until `done` or the deadline; false on the deadline.
    bool run_until(const bool& done, Clock::time_point deadline) {
        while (!done) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_for(deadline - now);
        }
        return true;
    }

    // After the socket is closed, pending operations finish at once with "aborted".
    void settle(const bool& done) {
        while (!done) {
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_for(std::chrono::seconds(1)) == 0 && ioc.stopped()) return;
        }
    }

    void start_read() {
        if (reading || ready) return;
        if (broken) {
            ready = std::unexpected(WsReadFailure{WsReadError::Closed, "the connection is closed"});
            ++events;
            return;
        }
        reading = true;
        with_ws([this](auto& s) {
            s.async_read(buffer, [this, &s](const error_code& ec, std::size_t) {
                reading = false;
                ++events;
                if (!ec) {
                    WsMessage m{s.got_text() ? WsMessageKind::Text : WsMessageKind::Binary,
                                beast::buffers_to_string(buffer.data())};
                    buffer.consume(buffer.size());
                    ready = std::move(m);
                } else {
                    broken = true;
                    ready = std::unexpected(
                        WsReadFailure{peer_gone(ec) ? WsReadError::Closed : WsReadError::Failed, ec.message()});
                }
            });
        });
    }

    std::optional<std::expected<WsMessage, WsReadFailure>> take_read() {
        if (!ready && close_seen && !close_reported) {
            close_reported = true;
            return WsMessage{WsMessageKind::Close, {}};
        }
        auto r = std::move(ready);
        ready.reset();
        return r;
    }

    void watch_close_frames() {
        with_ws([this](auto& s) {
            s.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::close) return;
                close_seen = true;
                ++events;
            });
        });
    }

    bool start_send(std::string bytes) {
        if (sending || sent) return false;
        if (broken) {
            sent = std::unexpected(WsSendFailure{true, "the connection is closed"});
            ++events;
            return true;
        }
        sending = true;
        send_idle = false;
        send_bytes = std::move(bytes);
        with_ws([this](auto& s) {
            s.binary(true);
            s.async_write(asio::buffer(send_bytes), [this](const error_code& ec, std::size_t) {
                sending = false;
                send_idle = true;
                ++events;
                if (!ec) {
                    sent.emplace();
                    return;
                }
                broken = true;
                // A close frame from the peer ends the stream under a pending send: "aborted".
                const bool closed = peer_gone(ec) || ec == asio::error::operation_aborted;
                sent = std::unexpected(WsSendFailure{closed, ec.message()});
            });
        });
        return true;
    }

    std::optional<std::expected<void, WsSendFailure>> take_send() {
        auto r = std::move(sent);
        sent.reset();
        return r;
    }

    Watch& watch_of(int fd, bool write) {
        auto [it, fresh] = watches.try_emplace({fd, write});
        Watch& w = it->second;
        if (!fresh) return w;
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            w.error = errno;
            return w;
        }
        w.flags = ::fcntl(dup, F_GETFL);
        error_code ec;
        w.d.emplace(ioc);
        w.d->assign(dup, ec);
        if (ec) {
            ::close(dup);
            w.d.reset();
            w.error = ec.value();
        }
        return w;
    }

    std::expected<void, std::string> watch(int fd, bool write) {
        if (const Watch& w = watch_of(fd, write); w.error) return std::unexpected(std::string(std::strerror(w.error)));
        return {};
    }

    void wait(std::span<FdWait> fds, std::chrono::milliseconds timeout) {
        const auto before = events;
        bool any_ready = false;
        for (auto& f : fds) {
            Watch& w = watch_of(f.fd, f.write);
            if (w.always_ready || w.ready) {
                any_ready = true;
                continue;
            }
            if (w.waiting || w.error) continue;
            w.waiting = true;
            w.d->async_wait(f.write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                            [this, &w](const error_code& ec) {
                                w.waiting = false;
                                w.ready = true;
                                // epoll refuses regular files: such a descriptor never waits.
                                if (ec == asio::error::operation_not_supported) w.always_ready = true;
                                ++events;
                            });
            // asio makes the descriptor non-blocking for its operations, and a duplicate shares
            // that flag with the caller's descriptor, often the terminal that the shell reads
            // too. A wait does no I/O, so the flags go back to what they were at once.
            if (w.flags >= 0) (void)::fcntl(w.d->native_handle(), F_SETFL, w.flags);
        }
        const auto deadline = Clock::now() + timeout;
        while (!any_ready && events == before) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) break;  // nothing left to wait for
        }
        if (ioc.stopped()) ioc.restart();
        ioc.poll();
        for (auto& f : fds) {
            Watch& w = watch_of(f.fd, f.write);
            f.ready = w.always_ready || w.ready;
            w.ready = false;
        }
    }

    void close() {
        if (!broken) {
            // A frame cannot overtake a send in flight: give that a moment, then leave it.
            (void)run_until(send_idle, Clock::now() + std::chrono::milliseconds(20));
        }
        if (!broken && !sending) {
            close_done = false;
            with_ws([this](auto& s) {
                s.async_close(websocket::close_reason{}, [this](const error_code&) { close_done = true; });
            });
            // Long enough for the close frame to leave; the peer's answer is not awaited.
            (void)run_until(close_done, Clock::now() + std::chrono::milliseconds(20));
        }
        drop_socket();
        ioc.poll();
    }

    template <class Ws>
    std::expected<void, std::string> handshake(Ws& ws, const WsUrl& u, Clock::time_point deadline);
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

template <class Ws>
std::expected<void, std::string> WebSocket::Impl::handshake(Ws& ws, const WsUrl& u, Clock::time_point deadline) {
    Impl& impl = *this;
    bool done = false;
    error_code result;
    auto fail = [&](std::string what) -> std::expected<void, std::string> {
        impl.drop_socket();
        impl.settle(done);
        return std::unexpected(std::move(what));
    };

    tcp::resolver resolver(impl.ioc);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(u.host, u.port, [&](const error_code& ec, tcp::resolver::results_type r) {
        done = true;
        result = ec;
        endpoints = std::move(r);
    });
    if (!impl.run_until(done, deadline)) {
        resolver.cancel();
        impl.settle(done);
        return std::unexpected("timed out resolving " + u.host);
    }
    if (result) return std::unexpected("cannot resolve " + u.host + ": " + result.message());

    done = false;
    // Opened here so that a failure to open (no descriptor left) is told as itself: the range
    // connect would report it as "operation canceled".
    if (!endpoints.empty()) {
        error_code opened;
        socket_of(ws).socket().open(endpoints.begin()->endpoint().protocol(), opened);
        if (opened) return fail("cannot connect to " + host_header(u) + ": " + opened.message());
    }
    asio::async_connect(socket_of(ws).socket(), endpoints, [&](const error_code& ec, const tcp::endpoint&) {
        done = true;
        result = ec;
    });
    if (!impl.run_until(done, deadline)) return fail("timed out connecting to " + host_header(u));
    if (result) return fail("cannot connect to " + host_header(u) + ": " + result.message());
    error_code ignored;
    socket_of(ws).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Ws, TlsWs>) {
        SSL* ssl = ws.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        error_code not_ip;
        (void)asio::ip::make_address(u.host, not_ip);
        if (!not_ip) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1) return fail("cannot set the expected address");
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0) != 1) return fail("cannot set the expected host name");
            if (SSL_set_tlsext_host_name(ssl, u.host.c_str()) != 1) return fail("cannot set the server name");
        }
        done = false;
        ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
            done = true;
            result = ec;
        });
        if (!impl.run_until(done, deadline)) return fail("timed out in the TLS handshake");
        if (result) {
            std::string why = result.message();
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
            return fail("TLS handshake failed: " + why);
        }
    }

    done = false;
    websocket::response_type answer;
    ws.async_handshake(answer, host_header(u), u.target, [&](const error_code& ec) {
        done = true;
        result = ec;
    });
    if (!impl.run_until(done, deadline)) return fail("timed out in the WebSocket handshake");
    if (result) {
        if (result == websocket::error::upgrade_declined && answer.result_int() != 101) {
            return fail("the server answered HTTP " + std::to_string(answer.result_int()));
        }
        return fail("WebSocket handshake failed: " + result.message());
    }
    return {};
}

namespace {

std::expected<void, std::string> load_roots(asio::ssl::context& ctx) {
    error_code ec;
    const auto ca_file = env_var("SSL_CERT_FILE", {.nonempty = true});
    const auto ca_dir = env_var("SSL_CERT_DIR", {.nonempty = true});
    if (ca_file || ca_dir) {
        if (ca_file && ctx.load_verify_file(*ca_file, ec)) return std::unexpected("cannot load SSL_CERT_FILE: " + ec.message());
        if (ca_dir && ctx.add_verify_path(*ca_dir, ec)) return std::unexpected("cannot use SSL_CERT_DIR: " + ec.message());
    } else if (ctx.set_default_verify_paths(ec)) {
        return std::unexpected("cannot load the system's certificates: " + ec.message());
    }
    ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected("cannot require certificate verification: " + ec.message());
    return {};
}

}  // namespace

std::expected<WebSocket, std::string> WebSocket::connect(std::string_view url, WsConnectOptions options) try {
    const auto u = parse_ws_url(url);
    if (!u) return std::unexpected("not a ws:// or wss:// URL");
    const auto deadline = Clock::now() + options.timeout;
    auto impl = std::make_unique<Impl>();
    std::expected<void, std::string> shaken;
    if (u->tls) {
        if (auto lib = load_tls_library(); !lib) return std::unexpected(lib.error());
        impl->tls.emplace(asio::ssl::context::tls_client);
        if (auto roots = load_roots(*impl->tls); !roots) return std::unexpected(roots.error());
        auto& ws = impl->ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(impl->ioc, *impl->tls));
        shaken = impl->handshake(*ws, *u, deadline);
    } else {
        auto& ws = impl->ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(impl->ioc));
        shaken = impl->handshake(*ws, *u, deadline);
    }
    if (!shaken) return std::unexpected(shaken.error());
    impl->watch_close_frames();
    return WebSocket(std::move(impl));
} catch (const std::exception& e) {
    return std::unexpected(std::string("WebSocket error: ") + e.what());
}

void WebSocket::start_read() try {
    impl_->start_read();
} catch (const std::exception& e) {
    impl_->broken = true;
    impl_->reading = false;
    impl_->ready = std::unexpected(WsReadFailure{WsReadError::Failed, e.what()});
}

std::optional<std::expected<WsMessage, WsReadFailure>> WebSocket::take_read() { return impl_->take_read(); }

bool WebSocket::start_send(std::string bytes) try {
    return impl_->start_send(std::move(bytes));
} catch (const std::exception& e) {
    impl_->broken = true;
    impl_->sending = false;
    impl_->send_idle = true;
    impl_->sent = std::unexpected(WsSendFailure{false, e.what()});
    return true;
}

bool WebSocket::sending() const { return impl_->sending; }

std::expected<void, std::string> WebSocket::watch(int fd, bool write) try {
    return impl_->watch(fd, write);
} catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
}

std::optional<std::expected<void, WsSendFailure>> WebSocket::take_send() { return impl_->take_send(); }

void WebSocket::wait(std::span<FdWait> fds, std::chrono::milliseconds timeout) try {
    impl_->wait(fds, timeout);
} catch (const std::exception&) {
    // Everything counts as ready: the caller's next attempt finds out what is wrong.
    for (auto& f : fds) f.ready = true;
}

void WebSocket::close() try {
    impl_->close();
} catch (const std::exception&) {
}

}  // namespace quarn::net
