// TUN mode: the switch between the user-space stack and a system TUN
// interface behind the packet filter, and the report of it to the service.
//
// A switch holds the switch lock from start to end, system commands and the
// report included, so two switches never interleave and "net_mode" messages
// leave in the order of the switches. The node lock is taken only around the
// node's state; since commands run without it, the state is checked again
// before the devices are swapped and after the DNS set-up.
#include "node_tun.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "base/sprintf.hpp"
#include "filter.hpp"
#include "netmap/dns_zone.hpp"
#include "node_engine.hpp"
#include "protocol/message_type.hpp"
#include "protocol/net_map.hpp"
#include "share_server.hpp"
#include "switch_lock.hpp"
#include "tracked_conn.hpp"
#include "vdns.hpp"
#include "wgnet/node.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace {

constexpr char kNotReady[] = "wg dugumu hazir degil (sunucuya kayit bekleniyor)";
constexpr char kDefaultTUNName[] = "quarno0";
constexpr std::chrono::seconds kModeSendLimit(10);

Ip4 ip4Of(const wireguard::IpAddr& a) {
  std::array<std::uint8_t, 4> b{};
  if (a.is4()) std::memcpy(b.data(), a.bytes().data(), 4);
  return Ip4(b);
}

}  // namespace

asio::awaitable<void> detail::runUndo(std::vector<UndoFn> steps) {
  for (auto& step : steps) {
    if (step) co_await step();
  }
}

Ip4 ResolverFor(const wireguard::Prefix& pool) {
  if (!pool.addr().is4()) return Ip4();
  const auto bits = static_cast<unsigned>(std::clamp(pool.bits(), 0, 32));
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return Ip4((ip4Of(pool.addr()).to_uint() & mask) + 1);
}

asio::awaitable<base::Result<TUNStatus>> Node::EnableTUN(TUNOptions options) {
  const auto self = shared_from_this();
  const auto held = co_await switch_->acquire();
  auto status = co_await enableTUN(std::move(options));
  if (!status) co_return status;
  if (auto sent = co_await sendMode(true); !sent) {
    (void)co_await disableTUN();
    co_return base::fail(base::errorf("sunucuya Mod B bildirilemedi: %w", sent.error()));
  }
  co_return status;
}

asio::awaitable<base::Result<void>> Node::DisableTUN() {
  const auto self = shared_from_this();
  const auto held = co_await switch_->acquire();
  co_return co_await disableTUN();
}

asio::awaitable<base::Result<TUNStatus>> Node::enableTUN(TUNOptions options) {
  wireguard::Prefix pool;
  Ip4 selfIP;
  int mtu = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !dev_) co_return base::fail(kNotReady);
    if (tunOn_) co_return tunStatusLocked();
    if (!serverTun_)
      co_return base::fail("sunucu tam ag katmanini (Mod B / wg_tun) desteklemiyor veya bu surumde kapali");
    if (!pool_) co_return base::fail("sunucu ag araligini (havuz) bildirmedi");
    pool = *pool_;
    selfIP = selfIP_;
    mtu = mtu_;
  }
  const std::string name = options.Name.empty() ? kDefaultTUNName : options.Name;
  const auto os = options.OS ? options.OS : platformOS();
  auto listAddrs = options.LocalAddrs;
  if (!listAddrs) listAddrs = LocalIfaceAddrs;
  // A computer whose interfaces cannot be listed is not checked.
  if (auto addrs = listAddrs()) {
    if (auto conflicts = CheckPoolConflict(pool, *addrs, name); !conflicts.empty()) {
      co_return base::fail(PoolConflictError(pool, conflicts));
    }
  }
  co_await os->CleanupStale();
  auto created = os->CreateTUN(name, mtu);
  if (!created) co_return base::fail(std::move(created.error()));
  // Held to the end: the closing node may drop the device meanwhile, and the
  // driver's calls below still name it.
  const std::shared_ptr<tun::Device> tunDev = std::move(*created);
  const auto resolver = ResolverFor(pool);
  const auto filter = NewFilter(tunDev, selfIP, resolver, netmap::kDNSZone);
  filter->SetDenyInbound(options.DenyInbound);
  auto routeUndo = co_await os->Configure(*tunDev, selfIP, pool, mtu);
  if (!routeUndo) {
    (void)tunDev->Close();
    co_return base::fail(base::errorf("ag arayuzu yapilandirilamadi: %w", routeUndo.error()));
  }

  std::optional<base::Error> refused;
  {
    std::lock_guard lock(mu_);
    // Commands ran without the lock: the node may have closed, or lost its
    // device, meanwhile.
    if (closed_ || tunOn_ || !dev_) {
      refused = base::Error(kNotReady);
    } else if (auto swapped = swapDeviceLocked(filter); !swapped) {
      refused = base::errorf("wireguard cihazi TUN'a gecirilemedi: %w", swapped.error());
      if (auto restored = restoreNetstackLocked(); !restored) {
        log_.error("Mod A geri yuklenemedi", "hata", restored.error());
      }
    } else {
      tunOn_ = true;
      filt_ = filter;
      tunOS_ = os;
      auto own = tunDev->Name();
      tunName_ = own && !own->empty() ? *own : name;
      tunUndo_ = {*routeUndo};
      tunDNS_ = {};
      updateFilterLocked();
      if (serverALog_ && !alogDisabledByEnv()) {
        filter->SetAccessLog(true);
        alogDone_ = base::withCancel(base::Context());
        asio::co_spawn(ex_, alogLoop(filter, alogDone_->ctx), asio::detached);
      }
    }
  }
  if (refused) {
    co_await (*routeUndo)();
    (void)tunDev->Close();
    co_return base::fail(std::move(*refused));
  }

  auto dns = co_await os->SetupDNS(*tunDev, resolver, netmap::kDNSZone);
  UndoFn dnsUndo = dns.Undo;
  std::optional<wgnet::TUNStatus> status;
  {
    std::lock_guard lock(mu_);
    // Only the closing node ends TUN mode while the switch lock is held.
    if (!closed_ && tunOn_ && filt_ == filter) {
      tunDNS_ = dns;
      // Names first, then the route they point through.
      if (dnsUndo) tunUndo_.insert(tunUndo_.begin(), std::exchange(dnsUndo, nullptr));
      status = tunStatusLocked();
    }
  }
  if (!status) {
    if (dnsUndo) co_await dnsUndo();
    co_return base::fail(kNotReady);
  }
  log_.info("quarno net Mod B (TUN) acik", "arayuz", status->Interface, "ip", status->IP, "havuz", status->Pool, "dns",
            status->DNSMethod);
  co_return *status;
}

asio::awaitable<base::Result<void>> Node::disableTUN() {
  std::vector<UndoFn> undo;
  {
    std::lock_guard lock(mu_);
    if (!tunOn_ || closed_) co_return base::Result<void>();
    undo.swap(tunUndo_);
    tunOn_ = false;
    stopAccessLogLocked();
    filt_.reset();
  }
  co_await detail::runUndo(std::move(undo));

  std::optional<base::Error> failed;
  std::shared_ptr<detail::shareServer> shares;
  std::vector<protocol::NetShareOut> own;
  {
    std::lock_guard lock(mu_);
    // A node closed meanwhile has nothing left to rebuild.
    if (!closed_) {
      if (auto restored = restoreNetstackLocked(); !restored) failed = restored.error();
      if (!DisableShares) {
        for (const auto& [id, share] : state_.SharesOut) own.push_back(share);
      }
      shares = shares_;
    }
  }
  // The server's own task serves the list, so a map arriving meanwhile
  // cannot apply an older one after it.
  if (shares) shares->post(std::move(own));
  (void)co_await sendMode(false);
  log_.info("quarno net Mod B (TUN) kapali");
  if (failed) co_return base::fail(std::move(*failed));
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> Node::sendMode(bool on) {
  {
    std::lock_guard lock(mu_);
    if (!serverTun_) co_return base::Result<void>();
  }
  const protocol::NetMode message{.Type = std::string(protocol::TypeNetMode), .TUN = on};
  // The closing node gives up the report at once.
  auto [ctx, cancel] = base::withTimeout(stop_.ctx, kModeSendLimit);
  auto sent = co_await tr_->SendControl(ctx, message, protocol::TypeNetMode);
  cancel();
  co_return sent;
}

base::Result<void> Node::swapDeviceLocked(std::shared_ptr<tun::Device> device) {
  if (shares_) {
    shares_->closeAll();
    shares_.reset();
  }
  std::vector<std::shared_ptr<trackedConn>> dialed;
  for (const auto& [key, weak] : dialed_) {
    if (auto conn = weak.lock()) dialed.push_back(std::move(conn));
  }
  dialed_.clear();
  // Closed by a task of their own: closing takes the node lock.
  closeDialed(std::move(dialed));
  auto old = std::move(dev_);
  auto oldStack = std::move(tnet_);
  if (old) old->Close();
  // Frees the process's one stack for the way back.
  if (oldStack) oldStack->Close();
  peers_.clear();
  if (auto made = newDeviceLocked(std::move(device)); !made) return made;
  syncPeersLocked();
  return {};
}

base::Result<void> Node::restoreNetstackLocked() {
  auto created = engine_->makeStack(selfIP_, mtu_);
  if (!created) return base::fail(std::move(created.error()));
  if (dev_) {
    dev_->Close();
    dev_.reset();
  }
  std::shared_ptr<tun::Device> stackSide = std::move(created->device);
  if (auto made = newDeviceLocked(std::move(stackSide)); !made) {
    if (created->stack) created->stack->Close();
    return made;
  }
  tnet_ = std::move(created->stack);
  peers_.clear();
  if (tnet_) shares_ = detail::shareServer::make(ex_, log_, tnet_);
  syncPeersLocked();
  return {};
}

void Node::stopAccessLogLocked() {
  if (filt_) filt_->SetAccessLog(false);
  if (alogDone_) {
    alogDone_->cancel();
    alogDone_.reset();
  }
}

TUNStatus Node::tunStatusLocked() const {
  wgnet::TUNStatus st;
  st.ServerTun = serverTun_;
  st.Platform = tunOS_ ? tunOS_->Name() : platformOS()->Name();
  if (pool_) {
    st.Pool = pool_->toString();
    st.Resolver = ResolverFor(*pool_).to_string();
  }
  if (!tunOn_) return st;
  st.Active = true;
  st.Interface = tunName_;
  st.IP = selfIP_.to_string();
  st.MTU = mtu_;
  st.DNSOK = tunDNS_.OK;
  st.DNSMethod = tunDNS_.Method;
  st.DNSNote = tunDNS_.Note;
  if (filt_) st.Filter = filt_->Stats();
  return st;
}

TUNStatus Node::TUNStatus() const {
  std::lock_guard lock(mu_);
  return tunStatusLocked();
}

bool Node::SupportsTUN() const {
  std::lock_guard lock(mu_);
  return serverTun_;
}

bool Node::TUNActive() const {
  std::lock_guard lock(mu_);
  return tunOn_;
}

void Node::updateFilterLocked() {
  if (!filt_) return;
  filt_->SetRules(state_.ACL);
  std::vector<Ip4> peers;
  for (const auto& [key, peer] : state_.Peers) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(peer.IP, ec);
    if (!ec) peers.push_back(ip);
  }
  filt_->SetPeers(peers);
  filt_->SetDNSNames(DNSNames(&state_));
}

}  // namespace wgnet
