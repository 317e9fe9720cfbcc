// The way out: packets read from the TUN device are routed by their
// destination to a peer, sealed under its current session and sent as one
// batch per run of packets to the same peer. Without a usable session they
// are staged (a bounded queue per peer) and a handshake is started.
#include <cstring>

#include "device_impl.hpp"

namespace wireguard {
namespace {

// The destination of an IP packet, as raw bytes; empty for anything else.
std::span<const std::uint8_t> destination(const std::uint8_t* p, std::size_t len) {
  if (len >= 20 && (p[0] >> 4) == 4) return {p + 16, 4};
  if (len >= 40 && (p[0] >> 4) == 6) return {p + 24, 16};
  return {};
}

// Padded to a multiple of 16 to hide lengths, but a packet that fits the MTU
// is never padded past it.
std::size_t paddedLength(std::size_t len, std::size_t mtu) {
  const std::size_t padded = (len + 15) & ~std::size_t{15};
  if (mtu > 0 && len <= mtu && padded > mtu) return mtu;
  return padded;
}

}  // namespace

bool Device::Impl::usable(const Keypair* kp, SteadyTime at) const {
  return kp != nullptr && at - kp->created < t.rejectAfterTime &&
         kp->sendCounter.load(std::memory_order_relaxed) < t.rejectAfterMessages;
}

std::size_t Device::Impl::sealInto(std::byte* buf, std::size_t len, const Keypair& kp, std::uint64_t counter) {
  auto* p = reinterpret_cast<std::uint8_t*>(buf);
  const std::size_t padded = paddedLength(len, mtu.load(std::memory_order_relaxed));
  std::memset(p + noise::kTransportHeader + len, 0, padded - len);
  p[0] = noise::kTransport;
  p[1] = p[2] = p[3] = 0;
  noise::putLe32(p + 4, kp.remoteIndex);
  noise::putLe64(p + 8, counter);
  if (!threadCipher().seal(kp.sendKey.view(), counter, p + noise::kTransportHeader, padded)) return 0;
  return noise::kTransportHeader + padded + crypto::kTagLen;
}

void Device::Impl::onAuthenticatedSent(PeerState& peer, SteadyTime at, bool data) {
  peer.sendKeepaliveAt = kNever;
  if (data && peer.newHandshakeAt == kNever) peer.newHandshakeAt = at + t.newHandshakeTimeout() + jitter();
  if (peer.persistentKeepalive > 0) peer.persistentAt = at + std::chrono::seconds(peer.persistentKeepalive);
}

void Device::Impl::stage(PeerState& peer, const std::byte* data, std::size_t len) {
  if (peer.staged.size() >= opt.stagedPerPeer) {
    peer.staged.pop_front();
    counts.queueFull.fetch_add(1, std::memory_order_relaxed);
  }
  peer.staged.emplace_back(data, data + len);
}

void Device::Impl::tunLoop() {
  const std::size_t batch = std::max<std::size_t>(1, tun->BatchSize());
  PacketBuffers pb(batch);
  auto& bufs = pb.bufs;
  auto& sizes = pb.sizes;
  auto& out = pb.ready;
  std::vector<std::shared_ptr<PeerState>> route(batch);

  while (!stopping.load(std::memory_order_relaxed)) {
    auto n = tun->Read(bufs, sizes, noise::kTransportHeader);
    if (!n) {
      if (!n.error().is(tun::errClosed())) log.debug("wireguard tun okunamadi", "hata", n.error());
      stopThreads();  // a closed or broken TUN device ends the device
      return;
    }
    {
      std::shared_lock table(tableMu);
      for (std::size_t i = 0; i < *n; ++i) {
        route[i].reset();
        sizes[i] = std::min(sizes[i], kMaxPlain);
        const auto* ip = reinterpret_cast<const std::uint8_t*>(bufs[i].data() + noise::kTransportHeader);
        const auto dst = destination(ip, sizes[i]);
        if (dst.empty()) continue;
        if (const auto* owner = allowed.lookup(dst.data(), dst.size())) route[i] = *owner;
      }
    }
    for (std::size_t i = 0; i < *n;) {
      if (!route[i]) {
        debugDrop("yol yok", counts.noRoute);
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < *n && route[end] == route[i]) ++end;
      auto& peer = *route[i];
      const SteadyTime at = now();
      std::shared_ptr<Keypair> kp;
      std::shared_ptr<Endpoint> ep;
      std::uint64_t first = 0;
      bool rekey = false;
      {
        std::lock_guard lock(peer.mu);
        if (!peer.removed && usable(peer.current.get(), at) && peer.staged.empty()) {
          kp = peer.current;
          ep = peer.endpoint;
          first = kp->sendCounter.fetch_add(end - i, std::memory_order_relaxed);
          rekey = (kp->initiator && at - kp->created >= t.rekeyAfterTime) || first + (end - i) >= t.rekeyAfterMessages;
          // Timers count from the send; set before it, they cannot miss a fast answer.
          if (ep) onAuthenticatedSent(peer, at, true);
        } else if (!peer.removed) {
          for (std::size_t j = i; j < end; ++j) stage(peer, bufs[j].data() + noise::kTransportHeader, sizes[j]);
        }
      }
      if (!kp) {
        sendStaged(route[i]);
        i = end;
        continue;
      }
      out.clear();
      std::size_t bytes = 0;
      for (std::size_t j = i; j < end; ++j) {
        const auto len = sealInto(bufs[j].data(), sizes[j], *kp, first + (j - i));
        if (len == 0) continue;
        out.emplace_back(bufs[j].data(), len);
        bytes += len;
      }
      if (ep && !out.empty() && bind->Send(out, *ep)) peer.tx.fetch_add(bytes, std::memory_order_relaxed);
      if (rekey) initiateHandshake(route[i], false);
      i = end;
    }
  }
}

void Device::Impl::initiateHandshake(const std::shared_ptr<PeerState>& peer, bool retry) {
  const auto self = identity();
  if (!self) return;
  const SteadyTime at = now();
  std::array<std::uint8_t, noise::kInitiationSize> msg;
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    if (!retry) {
      // One initiation per retry interval, however many packets ask for it.
      if (peer->sentInitiation && at - peer->lastSentInitiation < t.rekeyTimeout) return;
      peer->attemptStart = at;
    }
    if (peer->hs.localIndex != 0) dropIndex(peer->hs.localIndex, nullptr);
    const auto idx = registerIndex({peer, nullptr});
    if (!noise::createInitiation(self->id, peer->pub, peer->hs, idx, noise::tai64n(wallNow()), msg.data())) {
      dropIndex(idx, nullptr);
      peer->hs.clear();
      return;
    }
    peer->cookies.addMacs(msg.data(), msg.size(), at);
    peer->sentInitiation = true;
    peer->lastSentInitiation = at;
    peer->retransmitAt = at + t.rekeyTimeout + jitter();
    ep = peer->endpoint;
    if (ep) onAuthenticatedSent(*peer, at, false);
  }
  if (!ep) return;
  const std::span<const std::byte> one[] = {std::as_bytes(std::span(msg))};
  if (bind->Send(one, *ep)) peer->tx.fetch_add(msg.size(), std::memory_order_relaxed);
}

void Device::Impl::sendKeepalive(const std::shared_ptr<PeerState>& peer) {
  const SteadyTime at = now();
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<Endpoint> ep;
  std::uint64_t counter = 0;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    if (!peer->staged.empty() || !usable(peer->current.get(), at)) {
      kp.reset();
    } else {
      kp = peer->current;
      ep = peer->endpoint;
      counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (ep) onAuthenticatedSent(*peer, at, false);
    }
  }
  if (!kp) {
    sendStaged(peer);  // starts a handshake when there is no session
    return;
  }
  if (!ep) return;
  std::array<std::byte, noise::kTransportMin> msg;
  const auto len = sealInto(msg.data(), 0, *kp, counter);
  const std::span<const std::byte> one[] = {{msg.data(), len}};
  if (len != 0 && bind->Send(one, *ep)) peer->tx.fetch_add(len, std::memory_order_relaxed);
}

void Device::Impl::sendStaged(const std::shared_ptr<PeerState>& peer) {
  const SteadyTime at = now();
  std::deque<std::vector<std::byte>> queue;
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<Endpoint> ep;
  std::uint64_t first = 0;
  bool needHandshake = false;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    if (!usable(peer->current.get(), at)) {
      needHandshake = true;
    } else if (!peer->staged.empty()) {
      queue.swap(peer->staged);
      kp = peer->current;
      ep = peer->endpoint;
      first = kp->sendCounter.fetch_add(queue.size(), std::memory_order_relaxed);
      if (ep) onAuthenticatedSent(*peer, at, true);
    }
  }
  if (needHandshake) {
    initiateHandshake(peer, false);
    return;
  }
  if (!kp || !ep) return;
  std::vector<std::byte> buf(kBufSize);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto& pkt = queue[i];
    std::memcpy(buf.data() + noise::kTransportHeader, pkt.data(), pkt.size());
    const auto len = sealInto(buf.data(), pkt.size(), *kp, first + i);
    const std::span<const std::byte> one[] = {{buf.data(), len}};
    if (len != 0 && bind->Send(one, *ep)) bytes += len;
  }
  peer->tx.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace wireguard
