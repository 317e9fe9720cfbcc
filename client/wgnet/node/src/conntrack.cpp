#include "conntrack.hpp"

namespace wgnet {

std::size_t conntrack::keyHash::operator()(const ctKey& k) const noexcept {
  // Two 64-bit words through a multiply-xorshift mix: cheap, and every field
  // moves every output bit, so flows that differ only in a port spread out.
  std::uint64_t a = std::uint64_t{k.local.to_uint()} << 32 | k.remote.to_uint();
  const std::uint64_t b = std::uint64_t{k.proto} << 32 | std::uint64_t{k.lport} << 16 | k.rport;
  a ^= b * 0x9E3779B97F4A7C15ull;
  a ^= a >> 32;
  a *= 0xD6E8FEB86659FD93ull;
  a ^= a >> 32;
  return static_cast<std::size_t>(a);
}

conntrack::conntrack(std::size_t max, FilterTimings timings, PathClock clock)
    : max_(max), timings_(timings), clock_(std::move(clock)) {
  // Buckets for the full table up front: no rehash on the packet path.
  m_.reserve(max_);
}

base::Duration conntrack::idleFor(std::uint8_t proto) const {
  switch (proto) {
    case kProtoTCP:
      return timings_.tcpIdle;
    case kProtoUDP:
      return timings_.udpIdle;
    default:
      return timings_.otherIdle;
  }
}

void conntrack::track(const ctKey& key) {
  if (max_ == 0) return;
  const auto expires = readMono(clock_) + idleFor(key.proto);
  std::lock_guard lock(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    it->second->expires = expires;
    ll_.splice(ll_.begin(), ll_, it->second);
    return;
  }
  if (ll_.size() < max_) {
    ll_.push_front(ctEntry{key, expires});
    m_.emplace(key, ll_.begin());
    return;
  }
  // Full: the least recently used entry becomes the new one. Its list node
  // moves to the front and its map node is rekeyed, so a full table takes
  // new flows without allocating.
  ll_.splice(ll_.begin(), ll_, std::prev(ll_.end()));
  auto node = m_.extract(ll_.front().key);
  ll_.front() = ctEntry{key, expires};
  node.key() = key;
  node.mapped() = ll_.begin();
  m_.insert(std::move(node));
}

bool conntrack::seen(const ctKey& key) {
  const auto now = readMono(clock_);
  std::lock_guard lock(mu_);
  const auto it = m_.find(key);
  if (it == m_.end()) return false;
  const auto e = it->second;
  if (now > e->expires) {
    ll_.erase(e);
    m_.erase(it);
    return false;
  }
  e->expires = now + idleFor(key.proto);
  ll_.splice(ll_.begin(), ll_, e);
  return true;
}

std::size_t conntrack::size() const {
  std::lock_guard lock(mu_);
  return ll_.size();
}

}  // namespace wgnet
