#pragma once
// The state of the private network as the node learns it from the service's
// maps: its own entry, the other nodes, the shares both ways, the access
// rules and the DNS data.
//
// Apply merges one map. Maps are applied in arrival order whatever their
// epoch; within a map, removals come before insertions, so a map that removes
// and lists the same key keeps the listed entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/net_map.hpp"
#include "protocol/net_share.hpp"

namespace netmap {

struct NetState {
  protocol::NetPeer Self{};
  std::int64_t MTU = 0;
  std::int64_t Epoch = 0;
  // The other nodes, by standard base64 WireGuard public key.
  std::map<std::string, protocol::NetPeer> Peers;
  // Shares that other devices offer to this one, by share id.
  std::map<std::string, protocol::NetShareIn> SharesIn;
  // This device's own shares, by share id.
  std::map<std::string, protocol::NetShareOut> SharesOut;
  std::vector<protocol::NetACLRule> ACL;
  std::optional<protocol::NetDNS> DNS;

  void Apply(const protocol::NetMap& map);

  bool operator==(const NetState&) const = default;
};

}  // namespace netmap
