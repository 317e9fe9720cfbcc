// The way in: datagrams from the bind. Transport messages are opened on the
// receive thread, checked against the replay window and then against the
// sender's allowed IPs, and written to the TUN device as one batch.
// Handshake messages pass the mac1 check here, before any DH, and wait in a
// bounded queue for the handshake thread; a long queue means load, and
// then a message without a valid mac2 only earns a cookie reply.
#include <cstring>

#include "device_impl.hpp"

namespace wireguard {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The IP packet's own length and its source, or 0 for something that is not a whole IP packet.
std::size_t innerPacket(const std::uint8_t* p, std::size_t len, std::span<const std::uint8_t>& src) {
  if (len >= 20 && (p[0] >> 4) == 4) {
    const std::size_t total = be16(p + 2);
    if (total < 20 || total > len) return 0;
    src = {p + 12, 4};
    return total;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    const std::size_t total = std::size_t{be16(p + 4)} + 40;
    if (total > len) return 0;
    src = {p + 8, 16};
    return total;
  }
  return 0;
}

}  // namespace

void Device::Impl::onAuthenticatedReceived(PeerState& peer, SteadyTime at, bool data) {
  peer.newHandshakeAt = kNever;
  if (data) {
    if (peer.sendKeepaliveAt == kNever) {
      peer.sendKeepaliveAt = at + t.keepaliveTimeout;
    } else {
      peer.needAnotherKeepalive = true;
    }
  }
  if (peer.persistentKeepalive > 0) peer.persistentAt = at + std::chrono::seconds(peer.persistentKeepalive);
}

void Device::Impl::receiveLoop(ReceiveFunc recv) {
  const std::size_t batch = std::max<std::size_t>(1, bind->BatchSize());
  PacketBuffers pb(batch);
  auto& bufs = pb.bufs;
  auto& sizes = pb.sizes;
  auto& writes = pb.ready;
  std::vector<std::shared_ptr<Endpoint>> eps(batch);

  while (!stopping.load(std::memory_order_relaxed)) {
    auto n = recv(bufs, sizes, eps);
    if (!n) {
      if (n.error().is(errBindClosed()) || stopping.load()) return;
      log.debug("wireguard alinamadi", "hata", n.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    writes.clear();
    std::uint32_t cachedIdx = 0;
    IndexEntry cached;
    for (std::size_t i = 0; i < *n; ++i) {
      auto* p = reinterpret_cast<std::uint8_t*>(bufs[i].data());
      const std::size_t len = sizes[i];
      const std::uint8_t type = noise::classify(p, len);
      if (type == 0) {
        debugDrop("bozuk paket", counts.malformed);
        continue;
      }
      if (type == noise::kTransport) {
        const std::uint32_t idx = noise::le32(p + 4);
        if (!cached.keypair || cachedIdx != idx) {
          std::shared_lock lock(indexMu);
          auto it = index.find(idx);
          cached = it == index.end() ? IndexEntry{} : it->second;
          cachedIdx = idx;
        }
        if (!cached.keypair) {
          debugDrop("bilinmeyen indeks", counts.unknownIndex);
          continue;
        }
        Keypair& kp = *cached.keypair;
        PeerState& peer = *cached.peer;
        const std::uint64_t counter = noise::le64(p + 8);
        const SteadyTime at = now();
        if (at - kp.created >= t.rejectAfterTime || counter >= t.rejectAfterMessages) {
          debugDrop("eski oturum", counts.expired);
          continue;
        }
        if (!threadCipher().open(kp.recvKey.view(), counter, p + noise::kTransportHeader,
                                 len - noise::kTransportHeader)) {
          debugDrop("dogrulanamadi", counts.authFailed);
          continue;
        }
        {
          std::lock_guard lock(kp.replayMu);
          if (!kp.replay.accept(counter, t.rejectAfterMessages)) {
            debugDrop("tekrar", counts.replayed);
            continue;
          }
        }
        const std::size_t plainLen = len - noise::kTransportMin;
        bool confirmed = false, lastMinute = false;
        {
          std::lock_guard lock(peer.mu);
          if (peer.removed) continue;
          if (peer.next.get() == &kp) {
            // The initiator's first packet under the new session confirms it.
            retireKeypair(peer.prev);
            peer.prev = std::move(peer.current);
            peer.current = std::move(peer.next);
            peer.retransmitAt = kNever;
            peer.lastHandshake = wallNow();
            peer.sentLastMinuteHandshake = false;
            confirmed = true;
          }
          if (!peer.endpoint || peer.endpoint->DstToBytes() != eps[i]->DstToBytes()) peer.endpoint = eps[i];
          onAuthenticatedReceived(peer, at, plainLen > 0);
          if (kp.initiator && peer.current.get() == &kp && !peer.sentLastMinuteHandshake &&
              at - kp.created >= t.lastMinuteRekey()) {
            peer.sentLastMinuteHandshake = true;
            lastMinute = true;
          }
        }
        peer.rx.fetch_add(len, std::memory_order_relaxed);
        if (confirmed) sendStaged(cached.peer);
        if (lastMinute) initiateHandshake(cached.peer, false);
        if (plainLen == 0) continue;  // keepalive
        std::span<const std::uint8_t> src;
        const std::size_t ipLen = innerPacket(p + noise::kTransportHeader, plainLen, src);
        if (ipLen == 0) {
          debugDrop("bozuk ic paket", counts.malformed);
          continue;
        }
        {
          std::shared_lock table(tableMu);
          const auto* owner = allowed.lookup(src.data(), src.size());
          if (owner == nullptr || owner->get() != &peer) {
            debugDrop("izinsiz kaynak", counts.badSource);
            continue;
          }
        }
        writes.emplace_back(bufs[i].data(), noise::kTransportHeader + ipLen);
        continue;
      }

      if (type != noise::kCookieReply) {
        const auto self = identity();
        if (!self || !self->checker.checkMac1(p, len)) {
          debugDrop("mac1 hatali", counts.badMac);
          continue;
        }
      }
      std::lock_guard lock(hqMu);
      if (hq.size() >= opt.handshakeQueue) {
        debugDrop("el sikismasi kuyrugu dolu", counts.queueFull);
        continue;
      }
      auto& job = hq.emplace_back();
      std::memcpy(job.msg.data(), p, len);
      job.size = len;
      job.from = eps[i];
      hqCv.notify_one();
    }
    if (!writes.empty()) {
      auto wrote = tun->Write(writes, noise::kTransportHeader);
      if (!wrote && wrote.error().is(tun::errClosed())) {
        stopThreads();
        return;
      }
    }
  }
}

void Device::Impl::handshakeLoop() {
  for (;;) {
    HandshakeJob job;
    {
      std::unique_lock lock(hqMu);
      hqCv.wait(lock, [&] { return stopping.load() || !hq.empty(); });
      if (stopping.load()) return;
      job = std::move(hq.front());
      hq.pop_front();
      job.underLoad = opt.forceUnderLoad || hq.size() >= std::max<std::size_t>(1, opt.handshakeQueue / 8);
    }
    switch (job.msg[0]) {
      case noise::kInitiation:
        takeInitiation(job);
        break;
      case noise::kResponse:
        takeResponse(job);
        break;
      default:
        takeCookieReply(job);
        break;
    }
  }
}

bool Device::Impl::demandCookie(HandshakeJob& job, const IdentityState& id, std::uint32_t replyTo, SteadyTime at) {
  if (!job.underLoad) return false;
  const auto src = job.from->DstToBytes();
  if (id.checker.checkMac2(job.msg.data(), job.size, src.view(), at)) return false;
  std::array<std::uint8_t, noise::kCookieReplySize> reply;
  id.checker.createReply(job.msg.data(), job.size, replyTo, src.view(), at, reply.data());
  const std::span<const std::byte> one[] = {std::as_bytes(std::span(reply))};
  (void)bind->Send(one, *job.from);
  counts.cookiesSent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Device::Impl::takeInitiation(HandshakeJob& job) {
  const auto self = identity();
  if (!self) return;
  const SteadyTime at = now();
  if (demandCookie(job, *self, noise::le32(job.msg.data() + 4), at)) return;
  if (!limiter.allow(job.from->DstIP(), at)) {
    debugDrop("kaynak siniri", counts.rateLimited);
    return;
  }
  crypto::Bytes32 remoteStatic;
  noise::Tai64n stamp;
  noise::Handshake hs;
  if (!noise::consumeInitiation(self->id, job.msg.data(), remoteStatic, stamp, hs)) {
    debugDrop("el sikismasi dogrulanamadi", counts.authFailed);
    return;
  }
  std::shared_ptr<PeerState> peer;
  {
    std::shared_lock table(tableMu);
    auto it = peers.find(remoteStatic);
    if (it != peers.end()) peer = it->second;
  }
  if (!peer) {
    debugDrop("bilinmeyen es", counts.unknownPeer);
    return;
  }
  std::array<std::uint8_t, noise::kResponseSize> resp;
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    if (!noise::newer(stamp, peer->lastStamp)) {
      debugDrop("eski zaman damgasi", counts.staleStamp);
      return;
    }
    if (peer->tookInitiation && at - peer->lastInitiationTaken < t.handshakeInitiationRate) {
      debugDrop("es siniri", counts.rateLimited);
      return;
    }
    peer->lastStamp = stamp;
    peer->lastInitiationTaken = at;
    peer->tookInitiation = true;
    if (peer->hs.localIndex != 0) dropIndex(peer->hs.localIndex, nullptr);
    peer->hs = hs;
    const auto idx = registerIndex({peer, nullptr});
    if (!noise::createResponse(self->id, remoteStatic, peer->hs, idx, resp.data())) {
      dropIndex(idx, nullptr);
      peer->hs.clear();
      return;
    }
    peer->cookies.addMacs(resp.data(), resp.size(), at);
    auto kp = std::make_shared<Keypair>();
    noise::deriveKeys(peer->hs, false, kp->sendKey, kp->recvKey);
    kp->localIndex = idx;
    kp->remoteIndex = peer->hs.remoteIndex;
    kp->created = at;
    {
      std::unique_lock ix(indexMu);
      index[idx] = IndexEntry{peer, kp};
    }
    retireKeypair(peer->next);
    retireKeypair(peer->prev);
    peer->next = std::move(kp);
    peer->hs.clear();
    peer->zeroKeysAt = at + t.zeroKeysAfter();
    peer->endpoint = job.from;
    onAuthenticatedReceived(*peer, at, false);
    onAuthenticatedSent(*peer, at, false);
    ep = peer->endpoint;
  }
  counts.handshakes.fetch_add(1, std::memory_order_relaxed);
  peer->rx.fetch_add(job.size, std::memory_order_relaxed);
  const std::span<const std::byte> one[] = {std::as_bytes(std::span(resp))};
  if (bind->Send(one, *ep)) peer->tx.fetch_add(resp.size(), std::memory_order_relaxed);
}

void Device::Impl::takeResponse(HandshakeJob& job) {
  const auto self = identity();
  if (!self) return;
  const SteadyTime at = now();
  if (demandCookie(job, *self, noise::le32(job.msg.data() + 4), at)) return;
  const std::uint32_t idx = noise::le32(job.msg.data() + 8);
  IndexEntry entry;
  {
    std::shared_lock lock(indexMu);
    auto it = index.find(idx);
    if (it != index.end()) entry = it->second;
  }
  if (!entry.peer || entry.keypair) {
    debugDrop("bilinmeyen indeks", counts.unknownIndex);
    return;
  }
  auto& peer = entry.peer;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed || peer->hs.state != noise::Handshake::State::InitiationCreated || peer->hs.localIndex != idx) {
      debugDrop("bilinmeyen indeks", counts.unknownIndex);
      return;
    }
    noise::Handshake hs = peer->hs;
    if (!noise::consumeResponse(self->id, peer->pub, hs, job.msg.data())) {
      debugDrop("el sikismasi dogrulanamadi", counts.authFailed);
      return;
    }
    auto kp = std::make_shared<Keypair>();
    noise::deriveKeys(hs, true, kp->sendKey, kp->recvKey);
    kp->localIndex = idx;
    kp->remoteIndex = hs.remoteIndex;
    kp->initiator = true;
    kp->created = at;
    {
      std::unique_lock ix(indexMu);
      index[idx] = IndexEntry{peer, kp};
    }
    retireKeypair(peer->prev);
    if (peer->next) {
      peer->prev = std::move(peer->next);
      retireKeypair(peer->current);
    } else {
      peer->prev = std::move(peer->current);
    }
    peer->current = std::move(kp);
    peer->hs.clear();
    peer->retransmitAt = kNever;
    peer->lastHandshake = wallNow();
    peer->sentLastMinuteHandshake = false;
    peer->zeroKeysAt = at + t.zeroKeysAfter();
    peer->endpoint = job.from;
    onAuthenticatedReceived(*peer, at, false);
  }
  counts.handshakes.fetch_add(1, std::memory_order_relaxed);
  peer->rx.fetch_add(job.size, std::memory_order_relaxed);
  // Staged packets confirm the session to the responder; with none, a keepalive does.
  sendKeepalive(peer);
}

void Device::Impl::takeCookieReply(HandshakeJob& job) {
  IndexEntry entry;
  {
    std::shared_lock lock(indexMu);
    auto it = index.find(noise::le32(job.msg.data() + 4));
    if (it != index.end()) entry = it->second;
  }
  if (!entry.peer) {
    debugDrop("bilinmeyen indeks", counts.unknownIndex);
    return;
  }
  if (!entry.peer->cookies.consumeReply(job.msg.data(), now())) debugDrop("cerez acilamadi", counts.authFailed);
}

}  // namespace wireguard
