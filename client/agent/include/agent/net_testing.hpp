#pragma once
// Test-only access to the private network of a running agent, for test
// programs and benchmarks alone: the product reaches the network only
// through the agent's own operations.
#include <cstdint>
#include <memory>

namespace netstack {
class Stack;
}

namespace agent {

class Agent;

// The user-space stack of the current link's node, once the service's
// answer started it; null without a node or before. A held stack outlives
// its link, but fails every operation once the link ended.
std::shared_ptr<netstack::Stack> NetStackForTesting(const Agent& agent);

// The current link's node's direct socket drops what it receives and pretends
// to send, as on a broken network; false restores it. Nothing without a node
// or without direct paths.
void NetBlackholeDirectForTesting(const Agent& agent, bool on);

// The current link's node's packet counters; zeros without a node.
struct NetTraffic {
  std::int64_t DirectTx = 0;  // WireGuard packets sent on a direct path
  std::int64_t RelayTx = 0;   // relay frames queued for sending
  std::int64_t RelayRx = 0;   // relay frames received
};
NetTraffic NetTrafficForTesting(const Agent& agent);

}  // namespace agent
