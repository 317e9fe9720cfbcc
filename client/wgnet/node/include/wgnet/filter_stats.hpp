#pragma once
// What the TUN mode's packet filter has counted, and how long its tracked
// flows live without traffic.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/duration.hpp"

namespace wgnet {

struct FilterStats {
  std::uint64_t DroppedIn = 0;
  std::uint64_t DroppedOut = 0;
  std::uint64_t DNSServed = 0;  // packets to the resolver address
  std::size_t Conntrack = 0;    // flows tracked

  bool operator==(const FilterStats&) const = default;
};

// Idle limits of a tracked flow by protocol.
struct FilterTimings {
  base::Duration tcpIdle = std::chrono::seconds(300);
  base::Duration udpIdle = std::chrono::seconds(30);
  base::Duration otherIdle = std::chrono::seconds(10);
};

}  // namespace wgnet
