#pragma once
// Initiations per source address: a token bucket per address, in a table
// with a fixed ceiling. Buckets that have refilled carry no information and
// are swept when the table is full; a source that still finds no room is
// refused, so a flood of spoofed sources cannot grow memory.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "wireguard/addr.hpp"

namespace wireguard {

class RateLimiter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  RateLimiter(int perSecond, int burst, std::size_t maxSources = 4096)
      : cost_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(perSecond, 1)),
        capacity_(cost_ * std::max(burst, 1)),
        maxSources_(maxSources) {}

  bool allow(const IpAddr& src, Time now) {
    const auto key = keyOf(src);
    std::lock_guard lock(mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      if (buckets_.size() >= maxSources_) sweep(now);
      if (buckets_.size() >= maxSources_) return false;
      it = buckets_.emplace(key, Bucket{capacity_, now}).first;
    }
    auto& b = it->second;
    b.tokens = std::min(capacity_, b.tokens + (now - b.last));
    b.last = now;
    if (b.tokens < cost_) return false;
    b.tokens -= cost_;
    return true;
  }

 private:
  struct Bucket {
    std::chrono::nanoseconds tokens;
    Time last;
  };
  struct Key {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo);
    }
  };
  static Key keyOf(const IpAddr& ip) {
    Key k;
    const auto b = ip.bytes();
    for (std::size_t i = 0; i < b.size(); ++i) (i < 8 ? k.hi : k.lo) |= std::uint64_t(b[i]) << (8 * (i % 8));
    k.hi ^= b.size();
    return k;
  }
  void sweep(Time now) {
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.tokens + (now - kv.second.last) >= capacity_; });
  }

  const std::chrono::nanoseconds cost_;
  const std::chrono::nanoseconds capacity_;
  const std::size_t maxSources_;
  std::mutex mu_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
};

}  // namespace wireguard
