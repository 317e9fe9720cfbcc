#include "netmap/net_state.hpp"

namespace netmap {

void NetState::Apply(const protocol::NetMap& map) {
  if (map.Full) {
    Peers.clear();
    SharesIn.clear();
    SharesOut.clear();
  }
  // No ordering of epochs: the service's latest word wins, and a map without
  // an own entry leaves an empty one.
  Epoch = map.Epoch;
  Self = map.Self;
  if (map.MTU > 0) MTU = map.MTU;
  if (map.Full) {
    ACL.clear();
    DNS.reset();
  }
  if (map.ACLSet) ACL = map.ACL;
  if (map.DNS) DNS = *map.DNS;

  for (const auto& key : map.RemovedPeers) Peers.erase(key);
  for (const auto& id : map.RemovedSharesIn) SharesIn.erase(id);
  for (const auto& id : map.RemovedSharesOut) SharesOut.erase(id);

  for (const auto& p : map.Peers) Peers.insert_or_assign(p.WGPub, p);
  for (const auto& s : map.SharesIn) SharesIn.insert_or_assign(s.ID, s);
  for (const auto& s : map.SharesOut) SharesOut.insert_or_assign(s.ID, s);
}

}  // namespace netmap
