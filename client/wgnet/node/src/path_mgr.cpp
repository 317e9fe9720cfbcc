#include "path_mgr.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "candidate_addr.hpp"

namespace wgnet {

namespace {

// A discovery stamp further than this from our wall clock is refused (both
// ends included), which bounds how long a recorded packet stays useful.
constexpr auto kStampSlack = std::chrono::seconds(300);
// Switching costs a WireGuard roam; only a clear gain is worth it.
constexpr double kSwitchRatio = 0.75;
constexpr auto kSwitchGain = std::chrono::milliseconds(2);

DiscoTxID freshTxID() {
  DiscoTxID id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

}  // namespace

addrKey addrKey::of(const wireguard::IpAddr& ip, std::uint16_t port) {
  addrKey k;
  const auto b = ip.bytes();
  std::copy(b.begin(), b.end(), k.b.begin());
  k.len = static_cast<std::uint8_t>(b.size());
  k.port = port;
  return k;
}

wireguard::IpAddr addrKey::ip() const {
  if (len == 4) return wireguard::IpAddr::v4(std::span<const std::uint8_t, 4>(b.data(), 4));
  if (len == 16) return wireguard::IpAddr::v6(std::span<const std::uint8_t, 16>(b.data(), 16));
  return {};
}

wireguard::IpAddr unmapAddr(const wireguard::IpAddr& ip) {
  if (!ip.valid() || ip.is4()) return ip;
  const auto b = ip.bytes();
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (!mapped) return ip;
  return wireguard::IpAddr::v4(std::span<const std::uint8_t, 4>(b.data() + 12, 4));
}

pathMgr::pathMgr(Config cfg) : cfg_(std::move(cfg)) {
  // randombytes_buf needs the library initialised; repeated calls are cheap.
  // Without it the random source is not set up: a broken installation.
  if (sodium_init() < 0) std::abort();
}

bool pathMgr::acceptCandidate(const wireguard::IpAddr& addr, std::uint16_t port) const {
  const auto ip = unmapAddr(addr);
  return port != 0 && usableCandidateIP(ip, cfg_.allowLoopback);
}

void pathMgr::dropLocked(peerPath& rec) {
  for (const auto& [addr, when] : rec.verified) {
    auto it = byAddr_.find(addr);
    if (it != byAddr_.end() && it->second == &rec) byAddr_.erase(it);
  }
  if (rec.hasDisco) {
    auto it = byDisco_.find(rec.discoPub);
    if (it != byDisco_.end() && it->second == &rec) byDisco_.erase(it);
  }
}

bool pathMgr::setPeer(const wireguard::IpAddr& ip, const std::string& wgPub, std::string_view discoPub) {
  std::lock_guard lock(mu_);
  const auto [key, hasKey] = decodeDiscoPub(discoPub);
  const auto ipKey = addrKey::of(ip);
  auto it = peers_.find(ipKey);
  if (it != peers_.end()) {
    const auto& old = *it->second;
    if (old.wgPub == wgPub && old.hasDisco == hasKey && (!hasKey || old.discoPub == key)) return false;
    dropLocked(*it->second);
    peers_.erase(it);
  }
  auto rec = std::make_unique<peerPath>();
  rec->ip = ip;
  rec->wgPub = wgPub;
  rec->retryWait = cfg_.timings.retryBase;
  if (hasKey) {
    // A key the box precomputation refuses (a low-order point) gives no
    // shared key at all; such a peer stays on the relay rather than being
    // probed with a key an attacker could predict.
    if (auto shared = discoShared(key, cfg_.self.Priv)) {
      rec->discoPub = key;
      rec->hasDisco = true;
      rec->shared = *shared;
      byDisco_[key] = rec.get();
    }
  }
  const bool keyed = rec->hasDisco;
  peers_[ipKey] = std::move(rec);
  return keyed;
}

void pathMgr::removePeer(const wireguard::IpAddr& ip) {
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(addrKey::of(ip));
    if (it != peers_.end()) {
      dropLocked(*it->second);
      peers_.erase(it);
    }
  }
  fireChange();
}

void pathMgr::addCandidateLocked(peerPath& rec, const addrKey& cand) {
  if (rec.cands.size() >= kMaxCandidates) return;
  if (std::find(rec.cands.begin(), rec.cands.end(), cand) != rec.cands.end()) return;
  rec.cands.push_back(cand);
}

void pathMgr::punch(const std::string& wgPub, const std::vector<std::string>& endpoints) {
  const auto now = readClock(cfg_.now);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.second->wgPub == wgPub; });
    if (it == peers_.end() || !it->second->hasDisco) return;
    auto& rec = *it->second;
    for (const auto& text : endpoints) {
      if (rec.cands.size() >= kMaxCandidates) break;
      auto ap = wireguard::AddrPort::parse(text);
      if (!ap) continue;
      const auto addr = unmapAddr(ap->addr);
      if (!acceptCandidate(addr, ap->port)) continue;
      addCandidateLocked(rec, addrKey::of(addr, ap->port));
    }
    rec.probeUntil = now.mono + cfg_.timings.probeWindow;
    rec.nextProbe = now.mono;
    rec.retryWait = cfg_.timings.retryBase;
    rec.retryAt = TimePoint{};
  }
  step(now);
}

void pathMgr::pingLocked(peerPath& rec, const addrKey& to, const ClockReading& now, std::vector<outPkt>& out) {
  const auto id = freshTxID();
  auto pkt = sealDisco(rec.shared, cfg_.self, discoMsg{kDiscoPing, now.wall, id, {}});
  if (!pkt) return;
  rec.pending[id] = probe{to, now.mono};
  out.push_back(outPkt{to.addrPort(), std::move(*pkt)});
}

void pathMgr::step(const ClockReading& now) {
  const auto& t = cfg_.timings;
  const auto mono = now.mono;
  std::vector<outPkt> out;
  std::vector<std::string> asks;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [ipKey, recPtr] : peers_) {
      auto& rec = *recPtr;
      if (!rec.hasDisco) continue;

      std::erase_if(rec.pending, [&](const auto& p) { return mono - p.second.sent > t.probeTTL; });
      for (auto it = rec.verified.begin(); it != rec.verified.end();) {
        if (mono - it->second > t.verifiedTTL && it->first != rec.direct) {
          auto ba = byAddr_.find(it->first);
          if (ba != byAddr_.end() && ba->second == &rec) byAddr_.erase(ba);
          it = rec.verified.erase(it);
        } else {
          ++it;
        }
      }

      if (rec.directOK && mono - rec.lastAlive > t.directTimeout) {
        rec.directOK = false;
        rec.rtt = {};
        rec.probeUntil = mono;
        rec.retryAt = TimePoint{};
        rec.retryWait = t.retryBase;
        rec.askServer = true;
        changed = true;
      }

      if (mono < rec.probeUntil && mono >= rec.nextProbe) {
        for (const auto& cand : rec.cands) pingLocked(rec, cand, now, out);
        rec.nextProbe = mono + t.probeInterval;
        rec.lastPing = mono;
      }

      if (rec.directOK && mono - rec.lastAlive >= t.keepaliveIdle && mono - rec.lastPing >= t.keepaliveGap) {
        pingLocked(rec, rec.direct, now, out);
        rec.lastPing = mono;
      }

      if (!rec.directOK && rec.probeUntil != TimePoint{} && mono >= rec.probeUntil) {
        if (rec.retryAt == TimePoint{}) rec.retryAt = rec.probeUntil + rec.retryWait;
        if (mono >= rec.retryAt) {
          rec.askServer = true;
          rec.probeUntil = mono + t.probeWindow;
          rec.nextProbe = mono;
          rec.retryAt = TimePoint{};
          rec.retryWait = std::min(2 * rec.retryWait, t.retryMax);
        }
      }

      if (rec.askServer) {
        rec.askServer = false;
        asks.push_back(rec.wgPub);
      }
    }
  }
  if (cfg_.sendUDP)
    for (const auto& p : out) (void)cfg_.sendUDP(p.to, p.pkt);
  if (cfg_.requestPunch)
    for (const auto& key : asks) cfg_.requestPunch(key);
  if (changed) fireChange();
}

void pathMgr::verifyLocked(peerPath& rec, const addrKey& src, TimePoint now) {
  auto ba = byAddr_.find(src);
  if (ba != byAddr_.end() && ba->second != &rec) ba->second->verified.erase(src);
  // A full set makes room for a new source only. The direct address is never
  // the one to go: a peer behind a NAT that maps each destination apart sends
  // from many sources in one probe pass, and evicting the path in use would
  // drop its incoming packets while we still send on it.
  if (rec.verified.size() >= kMaxVerified && !rec.verified.contains(src)) {
    auto oldest = rec.verified.end();
    for (auto it = rec.verified.begin(); it != rec.verified.end(); ++it)
      if (it->first != rec.direct && (oldest == rec.verified.end() || it->second < oldest->second)) oldest = it;
    auto ob = byAddr_.find(oldest->first);
    if (ob != byAddr_.end() && ob->second == &rec) byAddr_.erase(ob);
    rec.verified.erase(oldest);
  }
  rec.verified[src] = now;
  byAddr_[src] = &rec;
}

void pathMgr::handleDisco(base::ByteView pkt, const wireguard::IpAddr& srcAddr, std::uint16_t srcPort) {
  const auto head = peekDisco(pkt);
  if (!head) return;
  const auto srcIP = unmapAddr(srcAddr);
  const auto src = addrKey::of(srcIP, srcPort);
  const auto now = readClock(cfg_.now);

  std::optional<base::Bytes> answer;
  bool openWindow = false;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto it = byDisco_.find(head->sender);
    if (it == byDisco_.end()) return;
    auto& rec = *it->second;
    auto msg = openDisco(rec.shared, pkt);
    if (!msg) return;
    const auto skew = msg->time.sub(now.wall);
    if (skew > kStampSlack || skew < -kStampSlack) return;
    if (!replay_.check(now.mono, head->nonce)) return;

    if (msg->type == kDiscoPing) {
      verifyLocked(rec, src, now.mono);
      if (acceptCandidate(srcIP, srcPort)) addCandidateLocked(rec, src);
      if (!rec.directOK && now.mono > rec.probeUntil) {
        rec.probeUntil = now.mono + cfg_.timings.probeWindow;
        rec.nextProbe = now.mono;
        openWindow = true;
      }
      auto pong = sealDisco(rec.shared, cfg_.self, discoMsg{kDiscoPong, now.wall, msg->txid, {srcIP, {}, srcPort}});
      if (pong) answer = std::move(*pong);
    } else if (msg->type == kDiscoPong) {
      auto p = rec.pending.find(msg->txid);
      if (p == rec.pending.end()) return;
      const auto measured = now.mono - p->second.sent;
      rec.pending.erase(p);
      verifyLocked(rec, src, now.mono);
      if (rec.directOK && src == rec.direct) {
        rec.rtt = measured;
        rec.lastAlive = now.mono;
      } else if (rec.directOK) {
        rec.lastAlive = now.mono;
        const double current = static_cast<double>(rec.rtt.count());
        if (current * kSwitchRatio > static_cast<double>(measured.count()) && rec.rtt - measured > kSwitchGain) {
          rec.direct = src;
          rec.rtt = measured;
          changed = true;
        }
      } else {
        rec.direct = src;
        rec.directOK = true;
        rec.rtt = measured;
        rec.lastAlive = now.mono;
        rec.retryWait = cfg_.timings.retryBase;
        rec.retryAt = TimePoint{};
        changed = true;
      }
    }
  }
  if (answer && cfg_.sendUDP) (void)cfg_.sendUDP(wireguard::AddrPort{srcIP, srcPort}, *answer);
  if (openWindow) step(now);
  if (changed) fireChange();
}

std::optional<wireguard::IpAddr> pathMgr::lookupSrc(const wireguard::AddrPort& src) {
  const auto key = addrKey::of(unmapAddr(src.addr), src.port);
  std::lock_guard lock(mu_);
  auto it = byAddr_.find(key);
  if (it == byAddr_.end()) return std::nullopt;
  return it->second->ip;
}

std::optional<wireguard::AddrPort> pathMgr::route(const wireguard::IpAddr& ip) {
  const auto now = readMono(cfg_.now);
  const auto key = addrKey::of(ip);
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  const auto& rec = *it->second;
  if (!rec.directOK || now - rec.lastAlive > cfg_.timings.directTimeout) return std::nullopt;
  return rec.direct.addrPort();
}

void pathMgr::failDirect(const wireguard::IpAddr& ip) {
  const auto now = readMono(cfg_.now);
  bool wasDirect = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(addrKey::of(ip));
    if (it != peers_.end() && it->second->directOK) {
      auto& rec = *it->second;
      rec.directOK = false;
      rec.probeUntil = now;
      rec.retryAt = TimePoint{};
      rec.askServer = true;
      wasDirect = true;
    }
  }
  if (wasDirect) fireChange();
}

std::vector<PeerPath> pathMgr::snapshot() {
  const auto now = readMono(cfg_.now);
  std::vector<PeerPath> rows;
  std::lock_guard lock(mu_);
  rows.reserve(peers_.size());
  // peers_ is ordered by address, so the rows come out sorted.
  for (const auto& [key, recPtr] : peers_) {
    const auto& rec = *recPtr;
    PeerPath row{rec.wgPub, rec.ip, "relay", {}, {}, rec.hasDisco};
    if (rec.directOK && now - rec.lastAlive <= cfg_.timings.directTimeout) {
      row.Path = "direct";
      row.Addr = rec.direct.addrPort();
      row.RTT = rec.rtt;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void pathMgr::fireChange() {
  if (cfg_.onChange) cfg_.onChange();
}

}  // namespace wgnet
