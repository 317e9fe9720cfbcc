#pragma once
// The ranking of server nodes: which address the next attempt dials first.
// Seeds are the configured addresses, hints what the service said about its
// nodes; a candidate is either, once, whatever the letter case of its address.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/time.hpp"
#include "protocol/link.hpp"

namespace agent::nodes {

// Priority of a configured address: after any hint that names one.
inline constexpr std::int64_t seedPriority = 1000;

struct nodeCandidate {
  std::string Addr;
  std::string NodeID;
  std::string Region;
  std::int64_t Priority = 0;
  bool Healthy = false;
  bool Assigned = false;
  bool Failed = false;
  base::Time FailedAt;
  base::Duration RTT{};  // zero: not measured
  int order = 0;         // position in the order of collection
};

// What a ranking is made of. The maps hold only what still counts (fresh
// round trips, recent failures), keyed by addrKey.
struct rankInput {
  std::vector<std::string> seeds;
  std::vector<protocol::NodeHint> hints;
  std::string assigned;
  std::map<std::string, base::Duration> rtt;
  std::map<std::string, base::Time> failedAt;
};

// Hints first (normalised; IP literals left out when the first seed is a
// host name), then seeds, one candidate per address, sorted stably: unfailed
// before failed, the older failure first, healthy, assigned, lower priority,
// shorter round trip (unmeasured last), earlier collected.
std::vector<nodeCandidate> rankNodes(const rankInput& in);

}  // namespace agent::nodes
