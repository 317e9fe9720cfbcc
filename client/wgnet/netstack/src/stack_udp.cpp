// UDP sockets on the stack. Arriving datagrams wait in a bounded queue per
// socket; when it is full they are dropped and counted, so a socket nobody
// reads costs at most its queue.
#include "stack_udp.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/sprintf.hpp"
#include "lwip/udp.h"
#include "stack_tcp.hpp"
#include "user_close.hpp"

namespace netstack::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxDatagram = 65507;

class UdpState : public Signals, public Tracked, public std::enable_shared_from_this<UdpState> {
 public:
  explicit UdpState(Stack::Impl* impl) : impl(impl) {}

  void attach(udp_pcb* p) {
    pcb = p;
    udp_recv(pcb, &UdpState::onRecv, this);
    impl->track(shared_from_this());
  }
  void release() {
    if (pcb == nullptr) return;
    udp_remove(std::exchange(pcb, nullptr));
    impl->untrack(this);
  }
  void abortForClose() override {
    failClosed(*this);
    auto keep = shared_from_this();
    release();
  }

  Stack::Impl* const impl;
  udp_pcb* pcb = nullptr;  // stack thread only
  // Guarded by the Signals lock:
  std::deque<std::pair<std::vector<std::byte>, Endpoint>> queue;
  bool userClosed = false;
  std::optional<base::Error> err;
  Endpoint local;
  Deadline readDeadline, writeDeadline;

 private:
  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<UdpState*>(arg);
    bool dropped = false;
    self->change([&] {
      if (self->queue.size() >= self->impl->options.udpQueue) {
        dropped = true;
        return;
      }
      std::vector<std::byte> data(p->tot_len);
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      self->queue.emplace_back(std::move(data), endpointOf(*addr, port));
    });
    pbuf_free(p);
    if (dropped) self->impl->udpDropped.fetch_add(1, std::memory_order_relaxed);
  }
};

// Opens a UDP socket bound to `port` (0: a random one), connected to `to` when given.
asio::awaitable<base::Result<std::shared_ptr<UdpState>>> openUDP(std::shared_ptr<Stack::Impl> impl, std::uint16_t port,
                                                                 std::optional<Endpoint> to) {
  auto st = std::make_shared<UdpState>(impl.get());
  auto open = impl->call<base::Result<void>>(
      [st, port, to, impl = impl.get()]() -> base::Result<void> {
        udp_pcb* pcb = udp_new();
        if (pcb == nullptr) return base::fail(base::Error("udp: out of memory"));
        std::uint16_t chosen = port;
        const bool bound = port == 0 ? bindRandomPort([&](std::uint16_t p) {
          chosen = p;
          return udp_bind(pcb, IP4_ADDR_ANY, p) == ERR_OK;
        })
                                     : udp_bind(pcb, IP4_ADDR_ANY, port) == ERR_OK;
        if (!bound) {
          udp_remove(pcb);
          return base::fail(base::Error(base::sprintf("listen udp :%d: address already in use", port)));
        }
        if (to) {
          const ip_addr_t ip = lwipAddress(to->ip.to_v4());
          udp_connect(pcb, &ip, to->port);
        }
        st->local = Endpoint{impl->address, chosen};
        st->attach(pcb);
        return {};
      },
      base::Result<void>(base::fail(errClosed())));
  auto opened = co_await std::move(open);
  if (!opened) co_return base::fail(opened.error());
  co_return st;
}

// What the bound and the dialed socket share.
class UdpSocket {
 public:
  UdpSocket(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<UdpState> st)
      : impl_(std::move(impl)), st_(std::move(st)) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    releaseIfOpen(*impl_, st_, [](UdpState& st) { st.release(); });
  }

  // The wait holds the state, not the socket, which may be dropped meanwhile.
  asio::awaitable<base::Result<Datagram>> readFrom(std::span<std::byte> buf) {
    return waitUntil<Datagram>(st_, &st_->readDeadline, base::Context(),
                               [st = st_, buf]() -> std::optional<base::Result<Datagram>> {
                                 if (st->userClosed) return base::fail(errClosed());
                                 if (!st->queue.empty()) {
                                   auto [data, from] = std::move(st->queue.front());
                                   st->queue.pop_front();
                                   const auto n = std::min(buf.size(), data.size());
                                   if (n > 0) std::memcpy(buf.data(), data.data(), n);  // empty datagrams are valid
                                   return Datagram{n, from};
                                 }
                                 if (st->err) return base::fail(*st->err);
                                 return std::nullopt;
                               });
  }

  // `to` empty: the connected peer.
  asio::awaitable<base::Result<std::size_t>> writeTo(std::span<const std::byte> buf, std::optional<Endpoint> to) {
    if (st_->locked([&] { return st_->userClosed; })) co_return base::fail(errClosed());
    if (st_->writeDeadline.passed()) co_return base::fail(errTimeout());
    if (buf.size() > kMaxDatagram)
      co_return base::fail(base::sprintf("udp: %d baytlik datagram cok buyuk", buf.size()));
    if (to && !to->ip.is_v4()) co_return base::fail(base::sprintf("udp %s: IPv4 degil", to->text()));
    auto send = impl_->call<base::Result<std::size_t>>(
        [st = st_, buf, to]() -> base::Result<std::size_t> {
          if (st->pcb == nullptr) return base::fail(st->locked([&] { return st->err.value_or(errClosed()); }));
          pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
          if (p == nullptr) return base::fail(base::Error("udp: out of memory"));
          pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
          err_t e;
          if (to) {
            const ip_addr_t ip = lwipAddress(to->ip.to_v4());
            e = udp_sendto(st->pcb, p, &ip, to->port);
          } else {
            e = udp_send(st->pcb, p);
          }
          pbuf_free(p);
          if (e != ERR_OK) return base::fail(base::Error(base::sprintf("udp: %s", lwip_strerr(e))));
          return buf.size();
        },
        base::Result<std::size_t>(base::fail(errClosed())));
    co_return co_await std::move(send);
  }

  asio::awaitable<base::Result<void>> close() {
    auto closing = closeByUser(impl_, st_, [](UdpState& st) { st.release(); });
    co_return co_await std::move(closing);
  }

  void setReadDeadline(TimePoint t) {
    st_->readDeadline.set(t);
    st_->poke();
  }
  void setWriteDeadline(TimePoint t) {
    st_->writeDeadline.set(t);
    st_->poke();
  }
  Endpoint local() const { return st_->local; }

 private:
  std::shared_ptr<Stack::Impl> impl_;
  std::shared_ptr<UdpState> st_;
};

class UdpPacketConn final : public PacketConn {
 public:
  UdpPacketConn(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<UdpState> st) : s_(std::move(impl), std::move(st)) {}
  asio::awaitable<base::Result<Datagram>> ReadFrom(std::span<std::byte> buf) override { return s_.readFrom(buf); }
  asio::awaitable<base::Result<std::size_t>> WriteTo(std::span<const std::byte> buf, Endpoint to) override {
    return s_.writeTo(buf, to);
  }
  asio::awaitable<base::Result<void>> Close() override { return s_.close(); }
  void SetDeadline(TimePoint t) override {
    s_.setReadDeadline(t);
    s_.setWriteDeadline(t);
  }
  void SetReadDeadline(TimePoint t) override { s_.setReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { s_.setWriteDeadline(t); }
  Endpoint LocalAddr() const override { return s_.local(); }

 private:
  UdpSocket s_;
};

class UdpConn final : public Conn {
 public:
  UdpConn(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<UdpState> st, Endpoint remote)
      : s_(std::move(impl), std::move(st)), remote_(remote) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto got = co_await s_.readFrom(buf);
    if (!got) co_return base::fail(got.error());
    co_return got->size;
  }
  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    return s_.writeTo(buf, std::nullopt);
  }
  asio::awaitable<base::Result<void>> Close() override { return s_.close(); }
  asio::awaitable<base::Result<void>> CloseWrite() override {
    co_return base::fail(base::Error("udp: CloseWrite desteklenmiyor"));
  }
  void SetDeadline(TimePoint t) override {
    s_.setReadDeadline(t);
    s_.setWriteDeadline(t);
  }
  void SetReadDeadline(TimePoint t) override { s_.setReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { s_.setWriteDeadline(t); }
  Endpoint LocalAddr() const override { return s_.local(); }
  Endpoint RemoteAddr() const override { return remote_; }

 private:
  UdpSocket s_;
  const Endpoint remote_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialUDP(std::shared_ptr<Stack::Impl> impl, Endpoint to) {
  auto open = openUDP(impl, 0, to);
  auto st = co_await std::move(open);
  if (!st) co_return base::fail(st.error().wrap("dial udp " + to.text()));
  co_return std::make_shared<UdpConn>(impl, *st, to);
}

}  // namespace netstack::detail

namespace netstack {

boost::asio::awaitable<base::Result<std::shared_ptr<PacketConn>>> Stack::ListenUDP(std::uint16_t port) {
  auto open = detail::openUDP(impl_, port, std::nullopt);
  auto st = co_await std::move(open);
  if (!st) co_return base::fail(st.error());
  co_return std::make_shared<detail::UdpPacketConn>(impl_, *st);
}

}  // namespace netstack
