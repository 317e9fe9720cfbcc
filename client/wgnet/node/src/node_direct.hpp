#pragma once
// Pieces of the node's direct paths that tests reach on their own.
#include <string>
#include <vector>

#include "path_mgr.hpp"
#include "protocol/net_map.hpp"

namespace wgnet::detail {

// The STUN servers to ask: the host's own list, else the service's, else the
// service's host on its STUN port ("[v6]:port" for an IPv6 literal), else none.
std::vector<std::string> stunServers(const std::vector<std::string>& configured, const protocol::NetRegistered& reg,
                                     const std::string& serverHost);

// "net_status" for the path manager's rows, and its change key: only the
// kinds of path enter the key, so a new round trip alone is no news.
struct pathReport {
  protocol::NetStatus status;
  std::string key;
};
pathReport reportOf(const std::vector<PeerPath>& rows);

}  // namespace wgnet::detail
