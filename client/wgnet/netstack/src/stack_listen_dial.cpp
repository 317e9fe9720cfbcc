// TCP listen and dial on the stack, and the stack's dial entry.
#include <deque>

#include "base/sprintf.hpp"
#include "stack_tcp.hpp"
#include "stack_udp.hpp"
#include "user_close.hpp"

namespace netstack {

namespace asio = boost::asio;
using detail::TcpState;

namespace {

class ListenerState : public detail::Signals,
                      public detail::Tracked,
                      public std::enable_shared_from_this<ListenerState> {
 public:
  explicit ListenerState(Stack::Impl* impl) : impl(impl) {}

  void attach(tcp_pcb* listening) {
    lpcb = listening;
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, &ListenerState::onAccept);
    impl->track(shared_from_this());
  }

  // Stack thread: the listening block back to lwIP, and the connections
  // nobody accepted aborted.
  void release() {
    std::deque<std::shared_ptr<TcpState>> waiting;
    change([&] { waiting.swap(ready); });
    for (auto& st : waiting) st->release(true);
    if (lpcb == nullptr) return;
    auto* p = std::exchange(lpcb, nullptr);
    tcp_arg(p, nullptr);
    tcp_accept(p, nullptr);
    tcp_close(p);  // never fails for a listening block
    impl->untrack(this);
  }

  void abortForClose() override {
    detail::failClosed(*this);
    auto keep = shared_from_this();
    release();
  }

  Stack::Impl* const impl;
  tcp_pcb* lpcb = nullptr;  // stack thread only
  // Guarded by the Signals lock:
  std::deque<std::shared_ptr<TcpState>> ready;
  bool userClosed = false;
  std::optional<base::Error> err;

 private:
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<ListenerState*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto st = std::make_shared<TcpState>(self->impl);
    st->local = detail::endpointOf(pcb->local_ip, pcb->local_port);
    st->remote = detail::endpointOf(pcb->remote_ip, pcb->remote_port);
    st->connected = true;
    st->attach(pcb);
    // Counts against the backlog until a caller takes it with Accept.
    tcp_backlog_delayed(pcb);
    self->change([&] { self->ready.push_back(st); });
    return ERR_OK;
  }
};

class StackListener final : public Listener {
 public:
  StackListener(std::shared_ptr<Stack::Impl> impl, std::shared_ptr<ListenerState> st, Endpoint addr)
      : impl_(std::move(impl)), st_(std::move(st)), addr_(addr) {}
  ~StackListener() override {
    detail::releaseIfOpen(*impl_, st_, [](ListenerState& st) { st.release(); });
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> Accept() override {
    // The frame's own references: the listener may be dropped while this waits.
    const auto lst = st_;
    const auto impl = impl_;
    auto waiting = detail::waitUntil<std::shared_ptr<TcpState>>(
        lst, nullptr, base::Context(), [&]() -> std::optional<base::Result<std::shared_ptr<TcpState>>> {
          if (lst->userClosed) return base::fail(errClosed());
          if (!lst->ready.empty()) {
            auto st = std::move(lst->ready.front());
            lst->ready.pop_front();
            return st;
          }
          if (lst->err) return base::fail(*lst->err);
          return std::nullopt;
        });
    auto got = co_await std::move(waiting);
    if (!got) co_return base::fail(got.error());
    impl->post([st = *got] {
      if (st->pcb != nullptr) tcp_backlog_accepted(st->pcb);
    });
    co_return detail::makeTcpConn(impl, *got);
  }

  asio::awaitable<base::Result<void>> Close() override {
    auto closing = detail::closeByUser(impl_, st_, [](ListenerState& st) { st.release(); });
    co_return co_await std::move(closing);
  }

  Endpoint Addr() const override { return addr_; }

 private:
  std::shared_ptr<Stack::Impl> impl_;
  std::shared_ptr<ListenerState> st_;
  const Endpoint addr_;
};

base::Error bindError(err_t e, std::uint16_t port) {
  if (e == ERR_USE) return base::Error(base::sprintf("listen tcp :%d: address already in use", port));
  return base::Error(base::sprintf("listen tcp :%d: %s", port, lwip_strerr(e)));
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Listener>>> Stack::ListenTCP(std::uint16_t port) {
  auto st = std::make_shared<ListenerState>(impl_.get());
  auto listen = impl_->call<base::Result<std::uint16_t>>(
      [st, port, backlog = impl_->options.listenBacklog]() -> base::Result<std::uint16_t> {
        tcp_pcb* pcb = tcp_new();
        if (pcb == nullptr) return base::fail(base::Error("listen tcp: out of memory"));
        // Connections a closed listener accepted may linger on its port;
        // they inherit the flag, so a new listener there is not refused.
        ip_set_option(pcb, SOF_REUSEADDR);
        std::uint16_t chosen = port;
        err_t e = ERR_OK;
        if (port == 0) {
          if (!detail::bindRandomPort([&](std::uint16_t p) {
                chosen = p;
                return tcp_bind(pcb, IP4_ADDR_ANY, p) == ERR_OK;
              }))
            e = ERR_USE;
        } else {
          e = tcp_bind(pcb, IP4_ADDR_ANY, port);
        }
        if (e != ERR_OK) {
          tcp_abort(pcb);
          return base::fail(bindError(e, port));
        }
        tcp_pcb* listening = tcp_listen_with_backlog_and_err(pcb, backlog, &e);
        if (listening == nullptr) {
          tcp_abort(pcb);
          return base::fail(bindError(e, chosen));
        }
        st->attach(listening);
        return chosen;
      },
      base::Result<std::uint16_t>(base::fail(errClosed())));
  auto bound = co_await std::move(listen);
  if (!bound) co_return base::fail(bound.error());
  co_return std::make_shared<StackListener>(impl_, st, Endpoint{impl_->address, *bound});
}

namespace {

err_t onConnected(void* arg, tcp_pcb*, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  st->change([&] { st->connected = true; });
  return ERR_OK;
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialTCP(std::shared_ptr<Stack::Impl> impl, base::Context ctx,
                                                             Endpoint to) {
  auto st = std::make_shared<TcpState>(impl.get());
  st->remote = to;
  auto connect = impl->call<base::Result<void>>(
      [st, to, impl = impl.get()]() -> base::Result<void> {
        tcp_pcb* pcb = tcp_new();
        if (pcb == nullptr) return base::fail(base::Error("dial tcp: out of memory"));
        std::uint16_t local = 0;
        if (!detail::bindRandomPort([&](std::uint16_t p) {
              local = p;
              return tcp_bind(pcb, IP4_ADDR_ANY, p) == ERR_OK;
            })) {
          tcp_abort(pcb);
          return base::fail(base::Error("dial tcp: no free local port"));
        }
        st->local = Endpoint{impl->address, local};
        st->attach(pcb);
        const ip_addr_t ip = detail::lwipAddress(to.ip.to_v4());
        if (const auto e = tcp_connect(pcb, &ip, to.port, &onConnected); e != ERR_OK) {
          st->release(true);
          return base::fail(base::Error(base::sprintf("dial tcp %s: %s", to.text(), lwip_strerr(e))));
        }
        return {};
      },
      base::Result<void>(base::fail(errClosed())));
  auto started = co_await std::move(connect);
  if (!started) co_return base::fail(started.error());
  auto waiting = detail::waitUntil<bool>(st, nullptr, ctx, [&]() -> std::optional<base::Result<bool>> {
    if (st->connected) return true;
    if (st->err) return base::fail(*st->err);
    return std::nullopt;
  });
  auto connected = co_await std::move(waiting);
  if (!connected) {
    auto released = impl->call<bool>(
        [st] {
          st->release(true);
          return true;
        },
        true);
    co_await std::move(released);
    co_return base::fail(connected.error().wrap("dial tcp " + to.text()));
  }
  co_return detail::makeTcpConn(impl, st);
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Stack::DialContext(base::Context ctx, std::string_view network,
                                                                        std::string_view address) {
  auto to = parseEndpoint(address);
  if (!to) co_return base::fail(to.error().wrap("dial " + std::string(network)));
  if (!to->ip.is_v4()) co_return base::fail(base::sprintf("dial %s %s: IPv4 degil", network, address));
  if (network == "tcp") {
    auto dial = dialTCP(impl_, ctx, *to);
    co_return co_await std::move(dial);
  }
  if (network == "udp") {
    auto dial = detail::dialUDP(impl_, *to);
    co_return co_await std::move(dial);
  }
  co_return base::fail(base::sprintf("dial %s: bilinmeyen ag", network));
}

}  // namespace netstack
