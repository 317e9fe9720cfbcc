#include <algorithm>

#include "device_impl.hpp"
#include "ipc.hpp"

namespace wireguard {

Device::Impl::Impl(std::shared_ptr<tun::Device> tn, std::shared_ptr<Bind> b, base::Logger l, DeviceOptions o)
    : tun(std::move(tn)),
      bind(std::move(b)),
      log(std::move(l)),
      opt(std::move(o)),
      t(opt.timings),
      limiter(opt.initiationsPerSecond, opt.initiationBurst) {}

std::chrono::nanoseconds Device::Impl::jitter() const {
  const auto range = t.rekeyTimeoutJitter.count();
  if (range <= 0) return {};
  std::uint64_t r;
  crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
  return std::chrono::nanoseconds(static_cast<std::int64_t>(r % static_cast<std::uint64_t>(range)));
}

std::shared_ptr<const IdentityState> Device::Impl::identity() const {
  std::lock_guard lock(idMu);
  return ident;
}

std::uint32_t Device::Impl::registerIndex(IndexEntry entry) {
  std::unique_lock lock(indexMu);
  for (;;) {
    std::uint32_t idx;
    if (opt.randomIndex) {
      idx = opt.randomIndex();
    } else {
      crypto::randomBytes({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
    }
    if (index.try_emplace(idx, std::move(entry)).second) return idx;
  }
}

void Device::Impl::dropIndex(std::uint32_t idx, const Keypair* kp) {
  std::unique_lock lock(indexMu);
  auto it = index.find(idx);
  if (it != index.end() && it->second.keypair.get() == kp) index.erase(it);
}

void Device::Impl::retireKeypair(std::shared_ptr<Keypair>& slot) {
  if (!slot) return;
  dropIndex(slot->localIndex, slot.get());
  slot.reset();
}

void Device::Impl::forgetSessions(PeerState& peer) {
  retireKeypair(peer.prev);
  retireKeypair(peer.current);
  retireKeypair(peer.next);
  if (peer.hs.localIndex != 0) dropIndex(peer.hs.localIndex, nullptr);
  peer.hs.clear();
}

void Device::Impl::debugDrop(const char* why, std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
  const auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto last = lastDebugNs.load(std::memory_order_relaxed);
  if (nowNs - last < 1'000'000'000 || !lastDebugNs.compare_exchange_strong(last, nowNs)) return;
  log.debug("wireguard paket atildi", "neden", why);
}

void Device::Impl::removePeerLocked(const crypto::Bytes32& pub) {
  auto it = peers.find(pub);
  if (it == peers.end()) return;
  auto peer = it->second;
  peers.erase(it);
  allowed.removeOwner(peer.get());
  std::lock_guard lock(peer->mu);
  peer->removed = true;
  forgetSessions(*peer);
  peer->staged.clear();
}

base::Result<void> Device::Impl::ipcSet(std::string_view text) {
  auto cfg = parseIpcSet(text);
  if (!cfg) return base::fail(cfg.error());
  // Every endpoint parses before anything changes.
  std::vector<std::shared_ptr<Endpoint>> endpoints(cfg->peers.size());
  for (std::size_t i = 0; i < cfg->peers.size(); ++i) {
    if (!cfg->peers[i].endpoint) continue;
    auto ep = bind->ParseEndpoint(*cfg->peers[i].endpoint);
    if (!ep) return base::fail(ep.error().wrap("ipc: endpoint"));
    endpoints[i] = std::move(*ep);
  }

  std::lock_guard cfgLock(cfgMu);
  if (isClosed) return base::fail("ipc: device closed");
  std::vector<std::shared_ptr<PeerState>> keepaliveNow;
  {
    std::unique_lock table(tableMu);
    if (cfg->privateKey) {
      auto current = identity();
      const auto pub = crypto::publicKey(*cfg->privateKey);
      if (!current || current->id.pub != pub) {
        auto next = std::make_shared<IdentityState>();
        next->id = noise::Identity::of(*cfg->privateKey);
        next->checker.init(next->id.pub, t.cookieRefreshTime);
        {
          std::lock_guard lock(idMu);
          ident = std::move(next);
        }
        // Sessions of the old key are void; a peer with our own key cannot be talked to.
        removePeerLocked(pub);
        for (auto& [_, peer] : peers) {
          std::lock_guard lock(peer->mu);
          forgetSessions(*peer);
        }
      }
    }
    const auto self = identity();
    for (std::size_t i = 0; i < cfg->peers.size(); ++i) {
      auto& op = cfg->peers[i];
      if (self && op.publicKey == self->id.pub) continue;
      if (op.remove) {
        removePeerLocked(op.publicKey);
        continue;
      }
      auto& slot = peers[op.publicKey];
      if (!slot) {
        slot = std::make_shared<PeerState>();
        slot->pub = op.publicKey;
        slot->cookies.init(op.publicKey, t.cookieRefreshTime);
      }
      for (const auto& p : op.allowedIPs) allowed.insert(p, slot);
      std::lock_guard lock(slot->mu);
      if (endpoints[i]) slot->endpoint = endpoints[i];
      if (op.persistentKeepalive) {
        const bool was = slot->persistentKeepalive > 0;
        slot->persistentKeepalive = *op.persistentKeepalive;
        if (!was && slot->persistentKeepalive > 0 && isUp) keepaliveNow.push_back(slot);
      }
    }
  }
  for (auto& peer : keepaliveNow) sendKeepalive(peer);
  return {};
}

base::Result<void> Device::Impl::up() {
  std::lock_guard cfgLock(cfgMu);
  if (isClosed) return base::fail("wireguard: device closed");
  if (isUp) return {};
  auto opened = bind->Open(0);
  if (!opened) return base::fail(opened.error().wrap("wireguard: bind"));
  isUp = true;
  mtu = static_cast<std::size_t>(std::max(0, tun->MTU().value_or(0)));
  auto self = shared_from_this();
  threads.emplace_back([self] { self->tunLoop(); });
  for (auto& recv : opened->receivers) threads.emplace_back([self, recv] { self->receiveLoop(recv); });
  threads.emplace_back([self] { self->handshakeLoop(); });
  if (!opt.steadyNow) threads.emplace_back([self] { self->timerLoop(); });
  // Peers configured before Up with a persistent keepalive start now.
  std::vector<std::shared_ptr<PeerState>> start;
  {
    std::shared_lock table(tableMu);
    for (auto& [_, peer] : peers) {
      std::lock_guard lock(peer->mu);
      if (peer->persistentKeepalive > 0) start.push_back(peer);
    }
  }
  for (auto& peer : start) sendKeepalive(peer);
  return {};
}

void Device::Impl::stopThreads() {
  if (stopping.exchange(true)) return;
  (void)bind->Close();
  (void)tun->Close();
  {
    std::lock_guard lock(hqMu);
    hqCv.notify_all();
  }
  std::lock_guard lock(timerMu);
  timerCv.notify_all();
}

void Device::Impl::close() {
  std::vector<std::thread> joined;
  {
    std::lock_guard cfgLock(cfgMu);
    if (isClosed) return;
    isClosed = true;
    joined = std::move(threads);
  }
  stopThreads();
  for (auto& th : joined)
    if (th.joinable()) th.join();
  std::unique_lock table(tableMu);
  std::vector<crypto::Bytes32> keys;
  for (auto& [k, _] : peers) keys.push_back(k);
  for (auto& k : keys) removePeerLocked(k);
  std::lock_guard lock(idMu);
  ident.reset();
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, base::Logger log, DeviceOptions options)
    : impl_(std::make_shared<Impl>(std::move(tun), std::move(bind), std::move(log), std::move(options))) {}

Device::~Device() { Close(); }

base::Result<void> Device::IpcSet(std::string_view text) { return impl_->ipcSet(text); }
base::Result<void> Device::Up() { return impl_->up(); }
void Device::Close() { impl_->close(); }
void Device::RunTimers() { impl_->runTimers(); }

std::vector<PeerStatus> Device::Peers() const {
  std::vector<PeerStatus> out;
  std::shared_lock table(impl_->tableMu);
  for (const auto& [pub, peer] : impl_->peers) {
    PeerStatus s;
    s.publicKey = hexKey(pub);
    s.rxBytes = peer->rx.load();
    s.txBytes = peer->tx.load();
    s.allowedIPs = impl_->allowed.prefixesOf(peer.get());
    std::lock_guard lock(peer->mu);
    s.lastHandshake = peer->lastHandshake;
    s.endpoint = peer->endpoint ? peer->endpoint->DstToString() : "";
    s.persistentKeepalive = peer->persistentKeepalive;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.publicKey < b.publicKey; });
  return out;
}

std::optional<PeerStatus> Device::Peer(std::string_view publicKeyHex) const {
  for (auto& s : Peers())
    if (s.publicKey == publicKeyHex) return s;
  return std::nullopt;
}

DropCounts Device::Drops() const {
  const auto& c = impl_->counts;
  return DropCounts{c.malformed.load(),   c.badMac.load(),      c.unknownIndex.load(), c.replayed.load(),
                    c.authFailed.load(),  c.badSource.load(),   c.expired.load(),      c.noRoute.load(),
                    c.staleStamp.load(),  c.rateLimited.load(), c.queueFull.load(),    c.unknownPeer.load(),
                    c.cookiesSent.load(), c.handshakes.load()};
}

std::string generatePrivateKeyHex() { return hexKey(crypto::generatePrivateKey().b); }

KeyBytes generatePrivateKey() { return crypto::generatePrivateKey().b; }

KeyBytes publicKeyOf(const KeyBytes& privateKey) {
  crypto::Secret k;
  k.b = privateKey;
  return crypto::publicKey(k);
}

base::Result<std::string> publicKeyHex(std::string_view privateKeyHex) {
  crypto::Secret k;
  if (!parseHexKey(privateKeyHex, k.b)) return base::fail("private key: not 64 hexadecimal digits");
  return hexKey(crypto::publicKey(k));
}

}  // namespace wireguard
