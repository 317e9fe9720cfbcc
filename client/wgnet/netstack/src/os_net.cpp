// OS sockets behind the connection layer. Sockets are non-blocking: an
// operation tries the system call and, when it would block, waits for
// readiness, its deadline or Close (whichever comes first) and tries again.
// Close and a new deadline wake the waiters through the socket's Signals.
#include "netstack/os_net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "wait.hpp"

namespace netstack {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

template <class Proto>
Endpoint toEndpoint(const typename Proto::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return Endpoint{ip, ep.port()};
}

base::Error sysError(std::string_view op, const boost::system::error_code& ec) {
  return base::Error(std::string(op) + ": " + ec.message());
}

// A socket, its wake-ups and its deadlines; every socket call runs on its executor.
template <class Socket>
class OsSocket {
 public:
  explicit OsSocket(Socket s) : socket(std::move(s)) {}

  asio::any_io_executor executor() { return socket.get_executor(); }

  // Runs `op` (a coroutine function) on the socket's executor.
  template <class R, class Op>
  asio::awaitable<R> onSocket(Op op) {
    auto spawned = asio::co_spawn(executor(), std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
  }

  // On the socket's executor: waits for readiness, the deadline or Close.
  asio::awaitable<base::Result<void>> ready(typename Socket::wait_type what, const detail::Deadline& deadline) {
    using namespace asio::experimental::awaitable_operators;
    detail::Waiter waiter(executor());
    const auto id = sig.addWaiter(waiter.notifier());
    auto unregister = base::defer([&] { sig.removeWaiter(id); });
    for (;;) {
      waiter.reset();
      if (sig.locked([&] { return closed; })) co_return base::fail(errClosed());
      if (deadline.passed()) co_return base::fail(errTimeout());
      auto task = (socket.async_wait(what, asio::use_awaitable) || waiter.wait(deadline.get()));
      auto got = co_await std::move(task);
      if (got.index() == 0) co_return base::Result<void>();
    }
  }

  // Marks the socket closed, wakes its waiters and closes it on its executor.
  asio::awaitable<base::Result<void>> close() {
    bool first = false;
    sig.change([&] { first = !std::exchange(closed, true); });
    if (!first) co_return base::fail(errClosed());
    auto task = onSocket<void>([this]() -> asio::awaitable<void> {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    });
    co_await std::move(task);
    co_return base::Result<void>();
  }

  void setRead(TimePoint t) {
    readDeadline.set(t);
    sig.poke();
  }
  void setWrite(TimePoint t) {
    writeDeadline.set(t);
    sig.poke();
  }

  Socket socket;
  detail::Signals sig;
  bool closed = false;  // guarded by sig
  detail::Deadline readDeadline, writeDeadline;
};

std::size_t readSome(tcp::socket& s, std::span<std::byte> buf, boost::system::error_code& ec) {
  return s.read_some(asio::buffer(buf.data(), buf.size()), ec);
}
std::size_t readSome(udp::socket& s, std::span<std::byte> buf, boost::system::error_code& ec) {
  return s.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
}
std::size_t writeSome(tcp::socket& s, std::span<const std::byte> buf, boost::system::error_code& ec) {
  return s.write_some(asio::buffer(buf.data(), buf.size()), ec);
}
std::size_t writeSome(udp::socket& s, std::span<const std::byte> buf, boost::system::error_code& ec) {
  return s.send(asio::buffer(buf.data(), buf.size()), 0, ec);
}

template <class Proto>
class OsConn final : public Conn, public std::enable_shared_from_this<OsConn<Proto>> {
 public:
  using Socket = typename Proto::socket;
  explicit OsConn(Socket s)
      : s_(std::move(s)),
        local_(toEndpoint<Proto>(s_.socket.local_endpoint())),
        remote_(toEndpoint<Proto>(s_.socket.remote_endpoint())) {
    s_.socket.non_blocking(true);
  }
  ~OsConn() override {
    boost::system::error_code ignored;
    s_.socket.close(ignored);
  }

  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    auto task = s_.template onSocket<base::Result<std::size_t>>(
        [self = this->shared_from_this(), buf]() -> asio::awaitable<base::Result<std::size_t>> {
          auto& s = self->s_;
          for (;;) {
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            if (s.readDeadline.passed()) co_return base::fail(errTimeout());
            boost::system::error_code ec;
            const auto n = readSome(s.socket, buf, ec);
            if (!ec) co_return n;
            if (ec == asio::error::eof) co_return std::size_t{0};
            if (ec != asio::error::would_block) co_return base::fail(sysError("read", ec));
            if (auto r = co_await s.ready(Socket::wait_read, s.readDeadline); !r) co_return base::fail(r.error());
          }
        });
    co_return co_await std::move(task);
  }

  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    auto task = s_.template onSocket<base::Result<std::size_t>>(
        [self = this->shared_from_this(), buf]() -> asio::awaitable<base::Result<std::size_t>> {
          auto& s = self->s_;
          std::size_t done = 0;
          do {
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            if (s.writeDeadline.passed()) co_return base::fail(errTimeout());
            boost::system::error_code ec;
            const auto n = writeSome(s.socket, buf.subspan(done), ec);
            if (!ec) {
              done += n;
              continue;
            }
            if (ec != asio::error::would_block) co_return base::fail(sysError("write", ec));
            if (auto r = co_await s.ready(Socket::wait_write, s.writeDeadline); !r) co_return base::fail(r.error());
          } while (done < buf.size());
          co_return done;
        });
    co_return co_await std::move(task);
  }

  asio::awaitable<base::Result<void>> Close() override { co_return co_await s_.close(); }

  asio::awaitable<base::Result<void>> CloseWrite() override {
    if constexpr (std::is_same_v<Proto, udp>) {
      co_return base::fail(base::Error("udp: CloseWrite desteklenmiyor"));
    } else {
      auto task = s_.template onSocket<base::Result<void>>(
          [self = this->shared_from_this()]() -> asio::awaitable<base::Result<void>> {
            auto& s = self->s_;
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            boost::system::error_code ec;
            s.socket.shutdown(tcp::socket::shutdown_send, ec);
            if (ec) co_return base::fail(sysError("shutdown", ec));
            co_return base::Result<void>();
          });
      co_return co_await std::move(task);
    }
  }

  void SetDeadline(TimePoint t) override {
    s_.setRead(t);
    s_.setWrite(t);
  }
  void SetReadDeadline(TimePoint t) override { s_.setRead(t); }
  void SetWriteDeadline(TimePoint t) override { s_.setWrite(t); }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

 private:
  OsSocket<Socket> s_;
  const Endpoint local_, remote_;
};

class OsListener final : public Listener, public std::enable_shared_from_this<OsListener> {
 public:
  explicit OsListener(tcp::acceptor a) : s_(std::move(a)), addr_(toEndpoint<tcp>(s_.socket.local_endpoint())) {
    s_.socket.non_blocking(true);
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> Accept() override {
    auto task = s_.template onSocket<base::Result<std::shared_ptr<Conn>>>(
        [self = shared_from_this()]() -> asio::awaitable<base::Result<std::shared_ptr<Conn>>> {
          auto& s = self->s_;
          for (;;) {
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            boost::system::error_code ec;
            tcp::socket conn = s.socket.accept(ec);
            if (!ec) {
              // The peer may already be gone; its endpoints then cannot be read.
              try {
                co_return std::shared_ptr<Conn>(std::make_shared<OsConn<tcp>>(std::move(conn)));
              } catch (const boost::system::system_error&) {
                continue;
              }
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again)
              co_return base::fail(sysError("accept", ec));
            if (auto r = co_await s.ready(tcp::acceptor::wait_read, s.readDeadline); !r)
              co_return base::fail(r.error());
          }
        });
    co_return co_await std::move(task);
  }

  asio::awaitable<base::Result<void>> Close() override { co_return co_await s_.close(); }
  Endpoint Addr() const override { return addr_; }

 private:
  OsSocket<tcp::acceptor> s_;
  const Endpoint addr_;
};

class OsPacketConn final : public PacketConn, public std::enable_shared_from_this<OsPacketConn> {
 public:
  explicit OsPacketConn(udp::socket s) : s_(std::move(s)), local_(toEndpoint<udp>(s_.socket.local_endpoint())) {
    s_.socket.non_blocking(true);
  }

  asio::awaitable<base::Result<Datagram>> ReadFrom(std::span<std::byte> buf) override {
    auto task = s_.template onSocket<base::Result<Datagram>>(
        [self = shared_from_this(), buf]() -> asio::awaitable<base::Result<Datagram>> {
          auto& s = self->s_;
          for (;;) {
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            if (s.readDeadline.passed()) co_return base::fail(errTimeout());
            boost::system::error_code ec;
            udp::endpoint from;
            const auto n = s.socket.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
            if (!ec) co_return Datagram{n, toEndpoint<udp>(from)};
            if (ec != asio::error::would_block) co_return base::fail(sysError("read", ec));
            if (auto r = co_await s.ready(udp::socket::wait_read, s.readDeadline); !r) co_return base::fail(r.error());
          }
        });
    co_return co_await std::move(task);
  }

  asio::awaitable<base::Result<std::size_t>> WriteTo(std::span<const std::byte> buf, Endpoint to) override {
    auto task = s_.template onSocket<base::Result<std::size_t>>(
        [self = shared_from_this(), buf, to]() -> asio::awaitable<base::Result<std::size_t>> {
          auto& s = self->s_;
          for (;;) {
            if (s.sig.locked([&] { return s.closed; })) co_return base::fail(errClosed());
            if (s.writeDeadline.passed()) co_return base::fail(errTimeout());
            boost::system::error_code ec;
            const auto n = s.socket.send_to(asio::buffer(buf.data(), buf.size()), udp::endpoint(to.ip, to.port), 0, ec);
            if (!ec) co_return n;
            if (ec != asio::error::would_block) co_return base::fail(sysError("write", ec));
            if (auto r = co_await s.ready(udp::socket::wait_write, s.writeDeadline); !r)
              co_return base::fail(r.error());
          }
        });
    co_return co_await std::move(task);
  }

  asio::awaitable<base::Result<void>> Close() override { co_return co_await s_.close(); }
  void SetDeadline(TimePoint t) override {
    s_.setRead(t);
    s_.setWrite(t);
  }
  void SetReadDeadline(TimePoint t) override { s_.setRead(t); }
  void SetWriteDeadline(TimePoint t) override { s_.setWrite(t); }
  Endpoint LocalAddr() const override { return local_; }

 private:
  OsSocket<udp::socket> s_;
  const Endpoint local_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> osDial(base::Context ctx, std::string_view network,
                                                            std::string_view address) {
  const auto op = "dial " + std::string(network) + " " + std::string(address);
  auto to = parseEndpoint(address);
  if (!to) co_return base::fail(to.error().wrap(op));
  auto ex = co_await asio::this_coro::executor;
  if (network == "tcp") {
    tcp::socket s(ex);
    auto task = base::withContext(ctx, s.async_connect(tcp::endpoint(to->ip, to->port), asio::use_awaitable));
    auto connected = co_await std::move(task);
    if (!connected) co_return base::fail(connected.error().wrap(op));
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    co_return std::shared_ptr<Conn>(std::make_shared<OsConn<tcp>>(std::move(s)));
  }
  if (network == "udp") {
    udp::socket s(ex);
    boost::system::error_code ec;
    s.connect(udp::endpoint(to->ip, to->port), ec);
    if (ec) co_return base::fail(sysError(op, ec));
    co_return std::shared_ptr<Conn>(std::make_shared<OsConn<udp>>(std::move(s)));
  }
  co_return base::fail(base::Error(op + ": bilinmeyen ag"));
}

asio::awaitable<base::Result<std::shared_ptr<Listener>>> osListen(std::string_view network, std::string_view address) {
  const auto op = "listen " + std::string(network) + " " + std::string(address);
  if (network != "tcp") co_return base::fail(base::Error(op + ": bilinmeyen ag"));
  auto at = parseEndpoint(address);
  if (!at) co_return base::fail(at.error().wrap(op));
  tcp::acceptor a(co_await asio::this_coro::executor);
  const tcp::endpoint ep(at->ip, at->port);
  boost::system::error_code ec;
  if (a.open(ep.protocol(), ec); !ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::fail(sysError(op, ec));
  co_return std::shared_ptr<Listener>(std::make_shared<OsListener>(std::move(a)));
}

asio::awaitable<base::Result<std::shared_ptr<PacketConn>>> osListenPacket(std::string_view network,
                                                                          std::string_view address) {
  const auto op = "listen " + std::string(network) + " " + std::string(address);
  if (network != "udp") co_return base::fail(base::Error(op + ": bilinmeyen ag"));
  auto at = parseEndpoint(address);
  if (!at) co_return base::fail(at.error().wrap(op));
  udp::socket s(co_await asio::this_coro::executor);
  const udp::endpoint ep(at->ip, at->port);
  boost::system::error_code ec;
  if (s.open(ep.protocol(), ec); !ec) s.bind(ep, ec);
  if (ec) co_return base::fail(sysError(op, ec));
  co_return std::shared_ptr<PacketConn>(std::make_shared<OsPacketConn>(std::move(s)));
}

}  // namespace netstack
