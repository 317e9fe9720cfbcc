// Dialing peers through the node, and the set of dialed connections that a
// new map may close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>

#include "netmap/resolve_share.hpp"
#include "netstack/os_net.hpp"
#include "netstack/stack.hpp"
#include "tracked_conn.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace {

struct hostPort {
  std::string host;
  int port = 0;
};

// The host as given (brackets of an IPv6 host removed) and the port, 0 when
// it is not a decimal number.
hostPort splitAddress(std::string_view address) {
  hostPort out;
  const auto colon = address.rfind(':');
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  if (colon == std::string_view::npos) return out;
  const auto port = address.substr(colon + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec == std::errc() && end == port.data() + port.size() && !port.empty()) out.port = n;
  return out;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> Node::DialContext(base::Context ctx, std::string network,
                                                                                 std::string address) {
  std::shared_ptr<netstack::Stack> tnet;
  bool tun = false;
  {
    std::lock_guard lock(mu_);
    tnet = tnet_;
    tun = tunOn_;
  }
  base::Result<std::shared_ptr<netstack::Conn>> dialed = base::fail("wg dugumu hazir degil");
  if (tun) {
    // The system's own route reaches the network through its TUN interface.
    dialed = co_await netstack::osDial(ctx, network, address);
  } else if (tnet) {
    dialed = co_await tnet->DialContext(ctx, network, address);
  }
  if (!dialed) co_return dialed;
  auto where = splitAddress(address);
  auto conn =
      std::make_shared<trackedConn>(std::move(*dialed), weak_from_this(), std::move(where.host), where.port, network);
  {
    std::lock_guard lock(mu_);
    dialed_.emplace(conn.get(), conn);
  }
  co_return conn;
}

void Node::forgetDialed(const void* conn) {
  std::lock_guard lock(mu_);
  dialed_.erase(conn);
}

std::vector<std::shared_ptr<Node::trackedConn>> Node::unsharedDialedLocked() const {
  std::vector<std::shared_ptr<trackedConn>> gone;
  for (const auto& [key, weak] : dialed_) {
    auto conn = weak.lock();
    if (!conn) continue;
    bool served = false;
    for (const auto& [id, share] : state_.SharesIn) {
      if (conn->servedBy(share)) {
        served = true;
        break;
      }
    }
    if (!served) gone.push_back(std::move(conn));
  }
  return gone;
}

void Node::closeDialed(std::vector<std::shared_ptr<trackedConn>> conns) {
  if (conns.empty()) return;
  // Closing waits for the connection's stack; the read loop that applied the
  // map must not, so the closes run as a task of their own.
  asio::co_spawn(
      ex_,
      [](std::vector<std::shared_ptr<trackedConn>> all) -> asio::awaitable<void> {
        for (auto& c : all) (void)co_await c->Close();
      }(std::move(conns)),
      asio::detached);
}

base::Result<protocol::NetShareIn> Node::Resolve(std::string_view target) const {
  return netmap::ResolveShare(State(), target);
}

asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>> Node::DialShare(base::Context ctx, std::string target) {
  auto share = Resolve(target);
  if (!share) co_return base::fail(std::move(share.error()));
  std::string host = share->OwnerIP;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  co_return co_await DialContext(std::move(ctx), share->Proto, host + ":" + std::to_string(share->Port));
}

base::Result<std::string> Node::ShareProto(std::string_view target) const {
  auto share = Resolve(target);
  if (!share) return base::fail(std::move(share.error()));
  return share->Proto;
}

}  // namespace wgnet
