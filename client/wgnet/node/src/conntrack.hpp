#pragma once
// The flows this node opened towards its peers, so that their answers pass
// the filter whatever the access rules say. A least-recently-used table of
// bounded size; an entry lives while traffic refreshes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "ip_pkt.hpp"
#include "wgnet/filter_stats.hpp"
#include "wgnet/path_timings.hpp"

namespace wgnet {

// Always seen from this node: `local` is its own address. An echo is keyed
// by its identifier in `lport`, with `rport` 0.
struct ctKey {
  std::uint8_t proto = 0;
  Ip4 local;
  Ip4 remote;
  std::uint16_t lport = 0;
  std::uint16_t rport = 0;
  friend bool operator==(const ctKey&, const ctKey&) = default;
};

class conntrack {
 public:
  static constexpr std::size_t kDefaultMax = 8192;
  // An empty clock means the system's monotonic clock.
  explicit conntrack(std::size_t max = kDefaultMax, FilterTimings timings = {}, PathClock clock = {});

  // Opens or refreshes the flow and makes it the most recently used; the
  // least recently used one goes when the table is over its size.
  void track(const ctKey& key);
  // Whether the flow is live: a live one is refreshed, an expired one removed.
  bool seen(const ctKey& key);
  std::size_t size() const;

 private:
  struct keyHash {
    std::size_t operator()(const ctKey& k) const noexcept;
  };
  struct ctEntry {
    ctKey key;
    std::chrono::steady_clock::time_point expires;
  };
  base::Duration idleFor(std::uint8_t proto) const;

  const std::size_t max_;
  const FilterTimings timings_;
  const PathClock clock_;
  mutable std::mutex mu_;
  std::list<ctEntry> ll_;  // most recently used first
  std::unordered_map<ctKey, std::list<ctEntry>::iterator, keyHash> m_;
};

}  // namespace wgnet
