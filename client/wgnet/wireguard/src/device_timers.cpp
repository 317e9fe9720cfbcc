// The protocol's timers. Each peer keeps its deadlines; one pass looks at
// all of them and acts outside the peer's lock. Every deadline comes from
// the steady clock, which tests inject.
#include "device_impl.hpp"

namespace wireguard {

void Device::Impl::timerLoop() {
  while (!stopping.load()) {
    {
      std::unique_lock lock(timerMu);
      timerCv.wait_for(lock, t.timerTick, [&] { return stopping.load(); });
    }
    if (stopping.load()) return;
    runTimers();
  }
}

void Device::Impl::runTimers() {
  std::vector<std::shared_ptr<PeerState>> all;
  {
    std::shared_lock table(tableMu);
    all.reserve(peers.size());
    for (auto& [_, peer] : peers) all.push_back(peer);
  }
  const SteadyTime at = now();
  for (auto& peer : all) {
    bool retry = false, keepalive = false, newHandshake = false;
    {
      std::lock_guard lock(peer->mu);
      if (peer->removed) continue;
      if (peer->retransmitAt <= at) {
        peer->retransmitAt = kNever;
        if (at - peer->attemptStart >= t.rekeyAttemptTime) {
          // Given up: what waited for this session is dropped, and the keys go in time.
          counts.queueFull.fetch_add(peer->staged.size(), std::memory_order_relaxed);
          peer->staged.clear();
          if (peer->zeroKeysAt == kNever) peer->zeroKeysAt = at + t.zeroKeysAfter();
          log.debug("wireguard el sikismasi birakildi");
        } else {
          retry = true;
        }
      }
      if (peer->sendKeepaliveAt <= at) {
        peer->sendKeepaliveAt = kNever;
        keepalive = true;
        if (peer->needAnotherKeepalive) {
          peer->needAnotherKeepalive = false;
          peer->sendKeepaliveAt = at + t.keepaliveTimeout;
        }
      }
      if (peer->persistentAt <= at) {
        peer->persistentAt = kNever;
        keepalive = true;
      }
      if (peer->newHandshakeAt <= at) {
        peer->newHandshakeAt = kNever;
        if (peer->endpoint) peer->endpoint->ClearSrc();
        newHandshake = true;
      }
      if (peer->zeroKeysAt <= at) {
        peer->zeroKeysAt = kNever;
        forgetSessions(*peer);
      }
    }
    if (retry) initiateHandshake(peer, true);
    if (newHandshake) initiateHandshake(peer, false);
    if (keepalive) sendKeepalive(peer);
  }
}

}  // namespace wireguard
