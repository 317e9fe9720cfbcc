// The path view for the agent: every peer of the map and how it is reached.
#include <algorithm>

#include "wgnet/node.hpp"

namespace wgnet {

std::vector<PathInfo> Node::Paths() const {
  std::vector<PathInfo> out;
  {
    std::lock_guard lock(mu_);
    // Without direct paths every peer is reached through the relay.
    for (const auto& [key, peer] : state_.Peers) {
      out.push_back(PathInfo{.Name = peer.Name, .IP = peer.IP, .Path = "relay", .Online = peer.Online});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PathInfo& a, const PathInfo& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace wgnet
