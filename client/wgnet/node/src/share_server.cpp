#include "share_server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <utility>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "netstack/os_net.hpp"
#include "share_allow.hpp"
#include "wgnet/forward.hpp"

namespace wgnet::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The local service gets this long to answer a peer's connection.
constexpr auto kLocalDialLimit = 5s;

asio::awaitable<void> closeEach(std::vector<std::shared_ptr<netstack::Conn>> conns) {
  for (auto& c : conns) (void)co_await c->Close();
}

}  // namespace

// One served share: its listener or socket, who may use it, and every
// connection it carries by the peer it serves. Once closed nothing more can
// be tracked, so a connection that was being dialled meanwhile is dropped.
class activeShare {
 public:
  activeShare(asio::any_io_executor ex, protocol::NetShareOut out)
      : ex_(std::move(ex)), out_(std::move(out)), allow_(std::make_shared<const allowedSet>(allowSet(out_.Allow))) {}

  protocol::NetShareOut out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // A new name or expiry, and the allow list; only peers still allowed keep
  // their connections.
  void update(protocol::NetShareOut out) {
    allow_.store(std::make_shared<const allowedSet>(allowSet(out.Allow)));
    {
      std::lock_guard lock(mu_);
      out_ = std::move(out);
    }
    kick();
  }

  bool allows(const asio::ip::address& ip) const { return allow_.load()->contains(plainIP(ip)); }

  bool track(std::shared_ptr<netstack::Conn> conn, const asio::ip::address& ip) {
    std::lock_guard lock(mu_);
    if (!conns_) return false;
    const auto* key = conn.get();
    conns_->insert_or_assign(key, tracked{std::move(conn), plainIP(ip)});
    return true;
  }
  void untrack(const netstack::Conn* conn) {
    std::lock_guard lock(mu_);
    if (conns_) conns_->erase(conn);
  }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return conns_ ? conns_->size() : 0;
  }

  // Closes the connections of peers the allow set no longer names.
  void kick() {
    const auto allow = allow_.load();
    std::vector<std::shared_ptr<netstack::Conn>> out;
    {
      std::lock_guard lock(mu_);
      if (!conns_) return;
      for (auto it = conns_->begin(); it != conns_->end();) {
        if (allow->contains(it->second.ip)) {
          ++it;
          continue;
        }
        out.push_back(std::move(it->second.conn));
        it = conns_->erase(it);
      }
    }
    closeSoon(std::move(out));
  }
  // Closes the share's connections; nothing can be tracked after this.
  void closeConns() {
    std::vector<std::shared_ptr<netstack::Conn>> out;
    {
      std::lock_guard lock(mu_);
      if (!conns_) return;
      for (auto& [key, t] : *conns_) out.push_back(std::move(t.conn));
      conns_.reset();
    }
    closeSoon(std::move(out));
  }

  // The serving task's context, and what it serves.
  base::CancelableContext serving;
  std::shared_ptr<netstack::Listener> listener;
  std::shared_ptr<netstack::PacketConn> socket;

  // Closes the listener or socket (its port is free when this returns), then
  // the connections.
  asio::awaitable<void> stop() {
    serving.cancel();
    if (listener) (void)co_await listener->Close();
    if (socket) (void)co_await socket->Close();
    closeConns();
  }
  // The same without waiting: the listener closes on the serving task.
  void stopSoon() {
    serving.cancel();
    closeConns();
  }

 private:
  struct tracked {
    std::shared_ptr<netstack::Conn> conn;
    asio::ip::address ip;
  };

  void closeSoon(std::vector<std::shared_ptr<netstack::Conn>> conns) {
    if (!conns.empty()) asio::co_spawn(ex_, closeEach(std::move(conns)), asio::detached);
  }

  const asio::any_io_executor ex_;
  mutable std::mutex mu_;
  protocol::NetShareOut out_;
  std::atomic<std::shared_ptr<const allowedSet>> allow_;
  std::optional<std::map<const netstack::Conn*, tracked>> conns_{std::in_place};
};

std::shared_ptr<shareServer> shareServer::make(asio::any_io_executor ex, base::Logger log,
                                               std::shared_ptr<netstack::Stack> stack,
                                               std::chrono::nanoseconds flowIdle) {
  auto server = std::make_shared<shareServer>(std::move(ex), std::move(log), std::move(stack), flowIdle);
  asio::co_spawn(server->ex_, server->run(), asio::detached);
  return server;
}

shareServer::shareServer(asio::any_io_executor ex, base::Logger log, std::shared_ptr<netstack::Stack> stack,
                         std::chrono::nanoseconds flowIdle)
    : ex_(std::move(ex)),
      log_(std::move(log)),
      stack_(std::move(stack)),
      flowIdle_(flowIdle),
      life_(base::withCancel(base::Context())) {}

shareServer::~shareServer() { closeAll(); }

void shareServer::post(std::vector<protocol::NetShareOut> shares) { lists_->put(std::move(shares)); }

asio::awaitable<void> shareServer::run() {
  // The task holds the server only while it applies a list, so dropping the
  // node's reference still ends it.
  std::weak_ptr<shareServer> weak = weak_from_this();
  const auto lists = lists_;
  const auto life = life_.ctx;
  for (;;) {
    auto list = co_await base::awaitTake(life, *lists);
    if (!list) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->reconcile(std::move(*list));
  }
}

void shareServer::closeAll() {
  std::map<std::string, std::shared_ptr<activeShare>> stopping;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping.swap(active_);
  }
  life_.cancel();
  lists_->close();
  for (auto& [id, share] : stopping) share->stopSoon();
}

std::vector<std::string> shareServer::served() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, share] : active_) ids.push_back(id);
  return ids;
}

std::size_t shareServer::connections(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = active_.find(id);
  return it == active_.end() ? 0 : it->second->connections();
}

asio::awaitable<void> shareServer::reconcile(std::vector<protocol::NetShareOut> shares) {
  std::map<std::string, protocol::NetShareOut> wanted;
  for (auto& s : shares) wanted.insert_or_assign(s.ID, std::move(s));

  std::vector<std::shared_ptr<activeShare>> stopping;
  std::vector<protocol::NetShareOut> starting;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    for (auto it = active_.begin(); it != active_.end();) {
      const auto w = wanted.find(it->first);
      const auto was = it->second->out();
      if (w != wanted.end() && w->second.Port == was.Port && w->second.Proto == was.Proto) {
        ++it;
        continue;
      }
      stopping.push_back(std::move(it->second));
      it = active_.erase(it);
    }
    for (auto& [id, share] : wanted) {
      if (auto a = active_.find(id); a != active_.end()) {
        a->second->update(std::move(share));
      } else {
        starting.push_back(std::move(share));
      }
    }
  }
  // Stopped first, so that a share moving to a port another one left finds
  // it free.
  for (auto& share : stopping) {
    co_await share->stop();
    log_.info("paylasim durduruldu", "ad", share->out().Name);
  }
  for (auto& want : starting) {
    auto started = co_await start(want);
    if (!started) {
      log_.warn("paylasim baslatilamadi", "ad", want.Name, "port", want.Port, "hata", started.error());
      continue;
    }
    bool keep = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        active_.insert_or_assign(want.ID, *started);
        keep = true;
      }
    }
    if (!keep) {
      co_await (*started)->stop();
      co_return;
    }
    log_.info("paylasim aktif", "ad", want.Name, "proto", want.Proto, "port", want.Port);
  }
}

asio::awaitable<base::Result<std::shared_ptr<activeShare>>> shareServer::start(const protocol::NetShareOut& want) {
  if (want.Proto != "tcp" && want.Proto != "udp")
    co_return base::fail(base::sprintf("bilinmeyen proto %q", want.Proto));
  if (want.Port < 1 || want.Port > 65535) co_return base::fail(base::sprintf("gecersiz port %d", want.Port));
  const auto port = static_cast<std::uint16_t>(want.Port);

  auto share = std::make_shared<activeShare>(ex_, want);
  share->serving = base::withCancel(life_.ctx);
  auto hooks = std::make_shared<ServeHooks>();
  hooks->log = log_;
  hooks->name = "paylasim:" + want.Name;
  hooks->dialLimit = kLocalDialLimit;
  hooks->admit = [share](const netstack::Endpoint& from) { return share->allows(from.ip); };
  hooks->track = [share](const std::shared_ptr<netstack::Conn>& conn, const netstack::Endpoint& from) {
    return share->track(conn, from.ip);
  };
  hooks->untrack = [share](const netstack::Conn* conn) { share->untrack(conn); };
  std::shared_ptr<const ServeHooks> served = std::move(hooks);
  // The local service, through the system's network.
  DialFunc dial = [network = want.Proto, address = base::sprintf("127.0.0.1:%d", want.Port)](base::Context ctx) {
    return netstack::osDial(std::move(ctx), network, address);
  };
  DialErrFunc quiet;

  if (want.Proto == "tcp") {
    auto listener = co_await stack_->ListenTCP(port);
    if (!listener) co_return base::fail(listener.error());
    share->listener = *listener;
    asio::co_spawn(ex_, ServeTCP(share->serving.ctx, *listener, dial, quiet, kMaxConnsPerListener, served),
                   asio::detached);
  } else {
    auto socket = co_await stack_->ListenUDP(port);
    if (!socket) co_return base::fail(socket.error());
    share->socket = *socket;
    asio::co_spawn(ex_, ServeUDP(share->serving.ctx, *socket, dial, quiet, flowIdle_, kMaxConnsPerListener, served),
                   asio::detached);
  }
  co_return share;
}

}  // namespace wgnet::detail
