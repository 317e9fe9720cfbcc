// Accept and read loops that hand connections and datagrams to a dial
// function, the two-way pipe, and listening with retries.
#include "wgnet/forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context_asio.hpp"
#include "base/duration.hpp"
#include "netstack/os_net.hpp"

namespace wgnet {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace detail {

asio::awaitable<bool> sleepFor(base::Context ctx, std::chrono::nanoseconds d) {
  auto [timer, cancel] = base::withTimeout(ctx, d);
  co_await base::waitDone(timer);
  cancel();
  co_return !ctx.done();
}

}  // namespace detail

namespace {

// Closes `closer` once `ctx` ends; the loop reading from it then stops.
template <class Closable>
void closeWhenDone(const asio::any_io_executor& ex, base::Context ctx, std::shared_ptr<Closable> closable) {
  asio::co_spawn(
      ex,
      [](base::Context c, std::shared_ptr<Closable> s) -> asio::awaitable<void> {
        co_await base::waitDone(c);
        (void)co_await s->Close();
      }(std::move(ctx), std::move(closable)),
      asio::detached);
}

asio::awaitable<void> copyOneWay(std::shared_ptr<netstack::Conn> from, std::shared_ptr<netstack::Conn> to) {
  // Left uninitialised: a page of it becomes resident only once a read
  // fills it, so an idle connection costs no buffer memory.
  constexpr std::size_t kBuf = 32 * 1024;
  const auto buf = std::make_unique_for_overwrite<std::byte[]>(kBuf);
  for (;;) {
    auto n = co_await from->Read(std::span<std::byte>(buf.get(), kBuf));
    if (!n || *n == 0) break;
    if (!co_await to->Write(std::span<const std::byte>(buf.get(), *n))) break;
  }
  if (!co_await to->CloseWrite()) (void)co_await to->Close();
}

struct udpFlow {
  std::shared_ptr<netstack::Conn> conn;
  std::chrono::steady_clock::time_point last;
};

// Connections or flows of one listener, at most `max` at a time, so that
// a client cannot take every descriptor (or the stack's buffers: up to about
// 2 MiB per connection) of the computer. Only the listener's executor
// touches it.
class connCap {
 public:
  connCap(std::string listener, std::int64_t max) : listener_(std::move(listener)), max_(max) {}
  // False, counted and at most every 10 s warned about, when full.
  bool take(const base::Logger& log) {
    if (active_ < max_) {
      ++active_;
      return true;
    }
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (!warned_ || now - lastWarn_ >= 10s) {
      log.warn("dinleyici baglanti sinirinda, yenileri reddediliyor", "dinleyici", listener_, "sinir", max_,
               "reddedilen", refused_);
      warned_ = true;
      lastWarn_ = now;
    }
    return false;
  }
  void release() { --active_; }

 private:
  const std::string listener_;
  const std::int64_t max_;
  std::int64_t active_ = 0;
  std::int64_t refused_ = 0;
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarn_{};
};

}  // namespace

std::chrono::nanoseconds acceptRetry::next(const base::Logger* log, std::string_view name, const base::Error& err,
                                           std::chrono::steady_clock::time_point now) {
  delay = delay == 0ns ? std::chrono::nanoseconds(5ms) : std::min<std::chrono::nanoseconds>(delay * 2, 1s);
  if (log) {
    if (!warned || now - lastWarn >= 10s) {
      log->warn("dinleyici baglanti kabul edemedi, yeniden denenecek", "dinleyici", std::string(name), "hata", err,
                "bekleme", base::formatDuration(delay), "bastirilan", suppressed);
      warned = true;
      lastWarn = now;
      suppressed = 0;
    } else {
      ++suppressed;
    }
  }
  return delay;
}

asio::awaitable<void> pipe(std::shared_ptr<netstack::Conn> a, std::shared_ptr<netstack::Conn> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyOneWay(b, a) && copyOneWay(a, b));
  (void)co_await a->Close();
  (void)co_await b->Close();
}

namespace {

base::Logger loggerOf(const ServeHooks* hooks) { return hooks && hooks->log ? *hooks->log : base::defaultLogger(); }

std::chrono::nanoseconds dialLimitOf(const ServeHooks* hooks, std::chrono::nanoseconds fallback) {
  return hooks && hooks->dialLimit > 0ns ? hooks->dialLimit : fallback;
}

bool admitted(const ServeHooks* hooks, const netstack::Endpoint& client) {
  return !hooks || !hooks->admit || hooks->admit(client);
}

bool tracked(const ServeHooks* hooks, const std::shared_ptr<netstack::Conn>& conn, const netstack::Endpoint& client) {
  return !hooks || !hooks->track || hooks->track(conn, client);
}

void untracked(const ServeHooks* hooks, const netstack::Conn* conn) {
  if (hooks && hooks->untrack) hooks->untrack(conn);
}

asio::awaitable<void> serveConn(base::Context ctx, std::shared_ptr<netstack::Conn> client, DialFunc dial,
                                DialErrFunc onErr, std::shared_ptr<connCap> held,
                                std::shared_ptr<const ServeHooks> hooks) {
  const auto from = client->RemoteAddr();
  // The limit bounds only the dial, not the piped connection.
  auto [dialCtx, cancel] = base::withTimeout(ctx, dialLimitOf(hooks.get(), 20s));
  auto far = co_await dial(dialCtx);
  cancel();
  if (!far) {
    if (onErr) onErr(far.error());
    (void)co_await client->Close();
  } else if (!tracked(hooks.get(), client, from) || !tracked(hooks.get(), *far, from)) {
    untracked(hooks.get(), client.get());
    (void)co_await client->Close();
    (void)co_await (*far)->Close();
  } else {
    const auto* a = client.get();
    const auto* b = far->get();
    co_await pipe(std::move(client), std::move(*far));
    untracked(hooks.get(), a);
    untracked(hooks.get(), b);
  }
  held->release();
}

using flowTable = std::map<std::string, udpFlow>;

asio::awaitable<void> serveFlowReplies(std::shared_ptr<flowTable> table, std::string key, netstack::Endpoint to,
                                       std::shared_ptr<netstack::Conn> conn, std::shared_ptr<netstack::PacketConn> sock,
                                       std::chrono::nanoseconds quiet, std::shared_ptr<connCap> held,
                                       std::shared_ptr<const ServeHooks> hooks) {
  std::vector<std::byte> reply(65536);
  for (;;) {
    conn->SetReadDeadline(netstack::Clock::now() + quiet);
    auto n = co_await conn->Read(reply);
    if (!n) {
      auto f = table->find(key);
      const bool clientQuiet = f == table->end() || std::chrono::steady_clock::now() - f->second.last > quiet;
      if (n.error().is(netstack::errTimeout()) && !clientQuiet) continue;
      break;
    }
    if (!co_await sock->WriteTo(std::span<const std::byte>(reply.data(), *n), to)) break;
  }
  (void)co_await conn->Close();
  untracked(hooks.get(), conn.get());
  if (auto f = table->find(key); f != table->end() && f->second.conn == conn) table->erase(f);
  held->release();
}

}  // namespace

asio::awaitable<void> ServeTCP(base::Context ctx, std::shared_ptr<netstack::Listener> listener, DialFunc dial,
                               DialErrFunc onErr, std::int64_t maxConns) {
  // A named value: g++ 12 mishandles a temporary handed to a coroutine's
  // by-value parameter.
  std::shared_ptr<const ServeHooks> none;
  return ServeTCP(std::move(ctx), std::move(listener), std::move(dial), std::move(onErr), maxConns, none);
}

asio::awaitable<void> ServeTCP(base::Context ctx, std::shared_ptr<netstack::Listener> listener, DialFunc dial,
                               DialErrFunc onErr, std::int64_t maxConns, std::shared_ptr<const ServeHooks> hooks) {
  const auto ex = co_await asio::this_coro::executor;
  closeWhenDone(ex, ctx, listener);
  const auto log = loggerOf(hooks.get());
  const std::string name = hooks && !hooks->name.empty() ? hooks->name : listener->Addr().text();
  auto cap = std::make_shared<connCap>(name, maxConns);
  acceptRetry retry;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (ctx.done() || conn.error().is(netstack::errClosed())) co_return;
      if (!co_await detail::sleepFor(ctx, retry.next(&log, name, conn.error()))) co_return;
      continue;
    }
    retry.delay = 0ns;
    if (!admitted(hooks.get(), (*conn)->RemoteAddr()) || !cap->take(log)) {
      (void)co_await (*conn)->Close();
      continue;
    }
    asio::co_spawn(ex, serveConn(ctx, std::move(*conn), dial, onErr, cap, hooks), asio::detached);
  }
}

asio::awaitable<void> ServeUDP(base::Context ctx, std::shared_ptr<netstack::PacketConn> socket, DialFunc dial,
                               DialErrFunc onErr, std::chrono::nanoseconds idle, std::int64_t maxFlows) {
  std::shared_ptr<const ServeHooks> none;
  return ServeUDP(std::move(ctx), std::move(socket), std::move(dial), std::move(onErr), idle, maxFlows, none);
}

asio::awaitable<void> ServeUDP(base::Context ctx, std::shared_ptr<netstack::PacketConn> socket, DialFunc dial,
                               DialErrFunc onErr, std::chrono::nanoseconds idle, std::int64_t maxFlows,
                               std::shared_ptr<const ServeHooks> hooks) {
  const auto ex = co_await asio::this_coro::executor;
  closeWhenDone(ex, ctx, socket);
  // Only this executor's coroutines touch the table, so no lock is needed;
  // a flow being dialled holds up the other clients' datagrams meanwhile.
  auto flows = std::make_shared<flowTable>();
  const auto log = loggerOf(hooks.get());
  auto cap =
      std::make_shared<connCap>(hooks && !hooks->name.empty() ? hooks->name : socket->LocalAddr().text(), maxFlows);
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto got = co_await socket->ReadFrom(buf);
    if (!got) co_return;
    if (!admitted(hooks.get(), got->from)) continue;
    const std::string client = got->from.text();
    auto it = flows->find(client);
    if (it == flows->end()) {
      if (!cap->take(log)) continue;  // the datagram is dropped
      auto [dialCtx, cancel] = base::withTimeout(ctx, dialLimitOf(hooks.get(), 10s));
      auto far = co_await dial(dialCtx);
      cancel();
      if (!far) {
        cap->release();
        if (onErr) onErr(far.error());
        continue;
      }
      if (!tracked(hooks.get(), *far, got->from)) {
        // The server stopped while the flow was dialled.
        cap->release();
        (void)co_await (*far)->Close();
        co_return;
      }
      it = flows->emplace(client, udpFlow{*far, std::chrono::steady_clock::now()}).first;
      asio::co_spawn(ex, serveFlowReplies(flows, client, got->from, *far, socket, idle, cap, hooks), asio::detached);
    }
    it->second.last = std::chrono::steady_clock::now();
    // The flow may end while the write waits: hold its connection.
    const auto conn = it->second.conn;
    (void)co_await conn->Write(std::span<const std::byte>(buf.data(), got->size));
  }
}

asio::awaitable<base::Result<std::shared_ptr<netstack::Listener>>> listenRetry(base::Context ctx, std::string network,
                                                                               std::string address) {
  // A named function: g++ 12 mishandles a temporary handed to a coroutine's
  // by-value parameter.
  std::function<asio::awaitable<base::Result<std::shared_ptr<netstack::Listener>>>()> open = [network, address]() {
    return netstack::osListen(network, address);
  };
  co_return co_await retryListen(std::move(ctx), open);
}

asio::awaitable<base::Result<std::shared_ptr<netstack::PacketConn>>> listenPacketRetry(base::Context ctx,
                                                                                       std::string network,
                                                                                       std::string address) {
  std::function<asio::awaitable<base::Result<std::shared_ptr<netstack::PacketConn>>>()> open = [network, address]() {
    return netstack::osListenPacket(network, address);
  };
  co_return co_await retryListen(std::move(ctx), open);
}

}  // namespace wgnet
