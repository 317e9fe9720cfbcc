// Direct paths: the path manager and the direct socket wired into the relay
// transport, and the loops that keep the service informed.
#include "node_direct.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/context_asio.hpp"
#include "base/host_port.hpp"
#include "direct_conn.hpp"
#include "protocol/file_rate.hpp"
#include "wgnet/node.hpp"
#include "wgnet/relay_bind.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace detail {

std::vector<std::string> stunServers(const std::vector<std::string>& configured, const protocol::NetRegistered& reg,
                                     const std::string& serverHost) {
  if (!configured.empty()) return configured;
  if (!reg.STUN.empty()) return reg.STUN;
  if (reg.STUNPort <= 0 || serverHost.empty()) return {};
  return {base::joinHostPort(serverHost, std::to_string(reg.STUNPort))};
}

pathReport reportOf(const std::vector<PeerPath>& rows) {
  pathReport out{.status = {.Type = "net_status"}, .key = {}};
  for (const auto& row : rows) {
    out.status.Paths.push_back(protocol::NetPathStatus{
        .PeerWGPub = row.WGPub,
        .Path = row.Path,
        .RTTMs = std::chrono::duration_cast<std::chrono::milliseconds>(row.RTT).count(),
    });
    out.key += row.WGPub + "|" + row.Path + ";";
  }
  return out;
}

}  // namespace detail

namespace {

// One message to the service within the send limit; a failure is not
// retried: the next change sends again.
template <class Link, class Record>
asio::awaitable<void> sendWithin(const Link& link, const Record& msg, std::string_view type) {
  auto [ctx, cancel] = base::withTimeout(link.stop, link.timings.sendLimit);
  (void)co_await link.tr->SendControl(ctx, msg, type);
  cancel();
}

// Tasks are started from the node's handlers, which may hold the node lock
// and run on the executor: posting keeps the task's first steps out of them.
void spawnLater(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::post(ex, [ex, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

}  // namespace

void Node::startDirectLocked(const protocol::NetRegistered& reg) {
  if (!disco_) return;
  auto opened = detail::directConn::open(log_, AllowLoopbackCandidates);
  if (!opened) {
    log_.warn("dogrudan UDP soketi acilamadi; yalniz relay", "hata", opened.error());
    return;
  }
  auto dc = *opened;
  // No cycles: the path manager's callbacks own neither the socket nor the
  // node, and the socket holds the relay bind only weakly, while the bind
  // (a member of the node) holds the socket and the path manager.
  std::weak_ptr<detail::directConn> weakDC = dc;
  std::weak_ptr<Node> weakNode = weak_from_this();
  const auto link = directLink();
  auto kick = statusKick_;
  const auto ex = ex_;
  auto pm = std::make_shared<pathMgr>(pathMgr::Config{
      .self = *disco_,
      .now = DirectClock,
      .timings = Direct.path,
      .sendUDP = [weakDC](const wireguard::AddrPort& to, base::ByteView pkt) -> base::Result<void> {
        auto c = weakDC.lock();
        if (!c) return base::fail("dogrudan soket kapali");
        return c->sendTo(to, pkt);
      },
      .onChange = [kick] { kick->offer(true); },
      .requestPunch = [link, ex](const std::string& wgPub) { spawnLater(ex, requestPunch(link, wgPub)); },
      .allowLoopback = AllowLoopbackCandidates,
  });
  std::weak_ptr<relayBind> weakBind = bind_;
  dc->start(pm, [weakBind](const wireguard::IpAddr& peer, base::ByteView packet) {
    if (auto b = weakBind.lock()) b->deliverIP(peer, packet);
  });
  bind_->attachDirect(directRoute{
      .route = [pm](const wireguard::IpAddr& peer) { return pm->route(peer); },
      .send =
          [dc](const wireguard::AddrPort& to, std::span<const std::byte> packet) {
            return dc->sendTo(to, base::ByteView(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
          },
      .failDirect = [pm](const wireguard::IpAddr& peer, const wireguard::AddrPort&) { pm->failDirect(peer); },
  });
  pm_ = pm;
  dc_ = dc;
  auto servers = detail::stunServers(STUNServers, reg, ServerHost);
  auto clock = DirectClock;
  spawnLater(ex_, stepLoop(pm, link, clock));
  spawnLater(ex_, endpointLoop(weakNode, link, dc, servers));
  spawnLater(ex_, statusLoop(weakNode, link, pm, kick));
}

asio::awaitable<void> Node::stepLoop(std::shared_ptr<pathMgr> pm, serviceLink link, PathClock clock) {
  for (;;) {
    auto slept = co_await protocol::sleepCtx(link.stop, link.timings.step);
    if (!slept) co_return;
    pm->step(readClock(clock));
  }
}

asio::awaitable<void> Node::endpointLoop(std::weak_ptr<Node> weak, serviceLink link,
                                         std::shared_ptr<detail::directConn> dc, std::vector<std::string> servers) {
  for (;;) {
    auto got = co_await dc->gather(link.stop, servers);
    if (link.stop.done()) co_return;
    bool changed = false;
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        changed = got.endpoints != self->lastEps_;
        if (changed) self->lastEps_ = got.endpoints;
        self->symmetric_ = got.symmetric;
      }
      if (changed && got.symmetric)
        self->log_.debug("adres-bagimli NAT (simetrik) gozlendi; dogrudan yol zor olabilir");
    } else {
      co_return;
    }
    if (changed) {
      const protocol::NetEndpoints msg{.Type = "net_endpoints", .Endpoints = std::move(got.endpoints)};
      co_await sendWithin(link, msg, "net_endpoints");
    }
    auto slept = co_await protocol::sleepCtx(link.stop, link.timings.endpointEvery);
    if (!slept) co_return;
  }
}

void Node::kickStatus() { statusKick_->offer(true); }

asio::awaitable<void> Node::statusLoop(std::weak_ptr<Node> weak, serviceLink link, std::shared_ptr<pathMgr> pm,
                                       std::shared_ptr<base::Mailbox<bool>> kick) {
  for (;;) {
    auto kicked = co_await base::awaitTake(link.stop, *kick);
    if (!kicked) co_return;
    auto slept = co_await protocol::sleepCtx(link.stop, link.timings.statusDebounce);
    if (!slept) co_return;
    const auto report = detail::reportOf(pm->snapshot());
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      if (report.key == self->lastReport_) continue;
      self->lastReport_ = report.key;
    } else {
      co_return;
    }
    co_await sendWithin(link, report.status, "net_status");
  }
}

asio::awaitable<void> Node::requestPunch(serviceLink link, std::string wgPub) {
  const protocol::NetPunchReq msg{.Type = "net_punch_req", .PeerWGPub = std::move(wgPub)};
  co_await sendWithin(link, msg, "net_punch_req");
}

bool Node::DirectEnabled() const {
  std::lock_guard lock(mu_);
  return pm_ != nullptr;
}

TrafficCounts Node::TrafficStats() const { return bind_->TrafficStats(); }

void Node::BlackholeDirectForTesting(bool on) {
  std::shared_ptr<detail::directConn> dc;
  {
    std::lock_guard lock(mu_);
    dc = dc_;
  }
  if (dc) dc->blackhole.store(on);
}

}  // namespace wgnet
