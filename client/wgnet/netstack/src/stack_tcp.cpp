// TCP connections on the stack.
//
// Reading: lwIP's recv callback appends to `rx`; the window opens again
// (tcp_recved) only once a reader took the bytes, so a reader that stops
// closes the window and the peer stalls; `rx` never holds more than the window.
// Writing: lwIP copies the caller's bytes into its send buffer on the stack
// thread; when that is full the writer waits for lwIP's sent callback.
//
// A control block that lwIP may free without telling us (it enters TIME_WAIT
// only after both ends sent FIN) is released as soon as both directions are
// done, so we never hold a pointer lwIP already freed.
#include "stack_tcp.hpp"

#include <algorithm>
#include <cstring>

#include "base/sprintf.hpp"
#include "user_close.hpp"

namespace netstack::detail {

namespace asio = boost::asio;

namespace {

base::Error tcpError(err_t err) {
  switch (err) {
    case ERR_RST:
      return base::Error("connection reset by peer");
    case ERR_ABRT:
      return base::Error("connection aborted");
    case ERR_CLSD:
      return errClosed();
    default:
      return base::Error(base::sprintf("tcp: %s", lwip_strerr(err)));
  }
}

const base::Error& errWriteShut() {
  static const base::Error err = base::Error("write after CloseWrite");
  return err;
}

}  // namespace

Endpoint endpointOf(const ip_addr_t& ip, std::uint16_t port) {
  return Endpoint{asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(&ip))), port};
}

ip_addr_t lwipAddress(const asio::ip::address_v4& ip) {
  ip_addr_t out;
  ip4_addr_set_u32(&out, lwip_htonl(ip.to_uint()));
  return out;
}

void TcpState::attach(tcp_pcb* p) {
  pcb = p;
  tcp_arg(p, this);
  tcp_recv(p, &TcpState::onRecv);
  tcp_sent(p, &TcpState::onSent);
  tcp_err(p, &TcpState::onErr);
  tcp_nagle_disable(p);
  impl->track(shared_from_this());
}

void TcpState::release(bool abort) {
  if (pcb == nullptr) return;
  auto* p = std::exchange(pcb, nullptr);
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
  if (abort || tcp_close(p) != ERR_OK) tcp_abort(p);
  impl->untrack(this);  // may drop the last reference: nothing after this
}

void TcpState::abortForClose() {
  failClosed(*this);
  auto keep = shared_from_this();
  release(true);
}

void TcpState::acknowledgeRead() {
  std::size_t n = 0;
  change([&] {
    n = std::exchange(toAck, 0);
    ackPosted = false;
  });
  if (pcb == nullptr) return;
  while (n > 0) {
    const auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    tcp_recved(pcb, part);
    n -= part;
  }
}

err_t TcpState::onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* self = static_cast<TcpState*>(arg);
  if (p == nullptr) {
    self->change([&] { self->eof = true; });
    // Both ways done: lwIP may free the block in TIME_WAIT without a word.
    if (self->txShut) {
      auto keep = self->shared_from_this();
      self->release(false);
    }
    return ERR_OK;
  }
  std::vector<std::byte> data(p->tot_len);
  pbuf_copy_partial(p, data.data(), p->tot_len, 0);
  pbuf_free(p);
  self->change([&] {
    self->rxBytes += data.size();
    self->rx.push_back(std::move(data));
  });
  return ERR_OK;
}

err_t TcpState::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpState*>(arg);
  self->change([&] { ++self->sentCount; });
  return ERR_OK;
}

void TcpState::onErr(void* arg, err_t err) {
  // lwIP has freed the block already.
  auto* self = static_cast<TcpState*>(arg);
  auto keep = self->shared_from_this();
  self->pcb = nullptr;
  self->change([&] {
    if (self->err) return;
    self->err = !self->connected && err == ERR_RST ? base::Error("connection refused") : tcpError(err);
  });
  self->impl->untrack(self);
}

namespace {

class TcpConn final : public Conn {
 public:
  TcpConn(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<TcpState> state)
      : impl_(std::move(impl)), st_(std::move(state)), local_(st_->local), remote_(st_->remote) {}

  ~TcpConn() override {
    releaseIfOpen(*impl_, st_, [](TcpState& st) { st.release(false); });
  }

  // Read and Write work on the frame's own references: the connection may be
  // dropped while they wait, and its state freed by the stack's thread.
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    const auto st = st_;
    const auto impl = impl_;
    bool postAck = false;
    auto waiting = waitUntil<std::size_t>(st, &st->readDeadline, base::Context(),
                                          [&]() -> std::optional<base::Result<std::size_t>> {
                                            if (st->userClosed) return base::fail(errClosed());
                                            if (st->rxBytes > 0) {
                                              std::size_t n = 0;
                                              while (n < buf.size() && !st->rx.empty()) {
                                                auto& front = st->rx.front();
                                                const auto take = std::min(buf.size() - n, front.size() - st->rxFront);
                                                std::memcpy(buf.data() + n, front.data() + st->rxFront, take);
                                                n += take;
                                                st->rxFront += take;
                                                if (st->rxFront == front.size()) {
                                                  st->rx.pop_front();
                                                  st->rxFront = 0;
                                                }
                                              }
                                              st->rxBytes -= n;
                                              st->toAck += n;
                                              postAck = !std::exchange(st->ackPosted, true);
                                              return n;
                                            }
                                            if (st->eof) return std::size_t{0};
                                            if (st->err) return base::fail(*st->err);
                                            return std::nullopt;
                                          });
    auto got = co_await std::move(waiting);
    if (postAck) impl->post([st] { st->acknowledgeRead(); });
    co_return got;
  }

  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    const auto st = st_;
    const auto impl = impl_;
    std::size_t done = 0;
    while (done < buf.size()) {
      if (auto gone = st->locked([&]() -> std::optional<base::Error> {
            if (st->userClosed) return errClosed();
            return std::nullopt;
          }))
        co_return base::fail(*gone);
      if (st->writeDeadline.passed()) co_return base::fail(errTimeout());
      struct Step {
        std::size_t wrote = 0;
        std::uint64_t sentCount = 0;
      };
      const auto rest = buf.subspan(done);
      auto write = impl->call<base::Result<Step>>(
          [st, rest]() -> base::Result<Step> {
            if (st->txShut) return base::fail(errWriteShut());
            if (st->pcb == nullptr) return base::fail(st->locked([&] { return st->err.value_or(errClosed()); }));
            Step s;
            s.sentCount = st->locked([&] { return st->sentCount; });
            while (s.wrote < rest.size()) {
              const auto room = std::min<std::size_t>(tcp_sndbuf(st->pcb), 0xffff);
              if (room == 0 || tcp_sndqueuelen(st->pcb) >= TCP_SND_QUEUELEN - 4) break;
              const auto part = static_cast<u16_t>(std::min(room, rest.size() - s.wrote));
              const auto more = s.wrote + part < rest.size() ? TCP_WRITE_FLAG_MORE : 0;
              if (tcp_write(st->pcb, rest.data() + s.wrote, part, TCP_WRITE_FLAG_COPY | more) != ERR_OK) break;
              s.wrote += part;
            }
            if (s.wrote > 0) tcp_output(st->pcb);
            return s;
          },
          base::Result<Step>(base::fail(errClosed())));
      auto step = co_await std::move(write);
      if (!step) co_return base::fail(step.error());
      done += step->wrote;
      if (done == buf.size()) break;
      if (step->wrote > 0) continue;
      const auto seen = step->sentCount;
      auto waiting =
          waitUntil<bool>(st, &st->writeDeadline, base::Context(), [&]() -> std::optional<base::Result<bool>> {
            if (st->userClosed) return base::fail(errClosed());
            if (st->err) return base::fail(*st->err);
            if (st->sentCount != seen) return true;
            return std::nullopt;
          });
      auto room = co_await std::move(waiting);
      if (!room) co_return base::fail(room.error());
    }
    co_return done;
  }

  asio::awaitable<base::Result<void>> Close() override {
    auto closing = closeByUser(impl_, st_, [](TcpState& st) { st.release(false); });
    co_return co_await std::move(closing);
  }

  asio::awaitable<base::Result<void>> CloseWrite() override {
    if (st_->locked([&] { return st_->userClosed; })) co_return base::fail(errClosed());
    auto shutdown = impl_->call<base::Result<void>>(
        [st = st_]() -> base::Result<void> {
          if (st->pcb == nullptr) return base::fail(st->locked([&] { return st->err.value_or(errClosed()); }));
          if (st->txShut) return {};
          if (const auto e = tcp_shutdown(st->pcb, 0, 1); e != ERR_OK) return base::fail(tcpError(e));
          st->txShut = true;
          if (st->locked([&] { return st->eof; })) st->release(false);
          return {};
        },
        base::Result<void>(base::fail(errClosed())));
    co_return co_await std::move(shutdown);
  }

  void SetDeadline(TimePoint t) override {
    st_->readDeadline.set(t);
    st_->writeDeadline.set(t);
    st_->poke();
  }
  void SetReadDeadline(TimePoint t) override {
    st_->readDeadline.set(t);
    st_->poke();
  }
  void SetWriteDeadline(TimePoint t) override {
    st_->writeDeadline.set(t);
    st_->poke();
  }
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Stack::Impl> impl_;
  std::shared_ptr<TcpState> st_;
  const Endpoint local_, remote_;
};

}  // namespace

std::shared_ptr<Conn> makeTcpConn(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<TcpState> state) {
  return std::make_shared<TcpConn>(std::move(impl), std::move(state));
}

}  // namespace netstack::detail
