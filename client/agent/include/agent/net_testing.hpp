#pragma once
// Test-only access to the private network of a running agent, for test
// programs and benchmarks alone: the product reaches the network only
// through the agent's own operations.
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

}  // namespace agent
