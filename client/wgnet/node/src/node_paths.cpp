// The path view for the agent: every peer of the map and how it is reached.
#include <algorithm>
#include <map>
#include <set>

#include "base/host_port.hpp"
#include "path_mgr.hpp"
#include "wgnet/node.hpp"

namespace wgnet {

namespace {

// The map's address text as the path manager writes it; unparsable text stays.
std::string canonicalIP(const std::string& text) {
  auto ip = wireguard::IpAddr::parse(text);
  return ip ? ip->toString() : text;
}

}  // namespace

std::vector<PathInfo> Node::Paths() const {
  std::vector<protocol::NetPeer> peers;
  std::shared_ptr<pathMgr> pm;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, peer] : state_.Peers) peers.push_back(peer);
    pm = pm_;
  }
  std::map<std::string, const protocol::NetPeer*> byIP;
  for (const auto& p : peers) byIP.emplace(canonicalIP(p.IP), &p);

  std::vector<PathInfo> out;
  std::set<std::string> covered;
  // The path manager's lock is taken only after the node's is released.
  if (pm) {
    for (const auto& row : pm->snapshot()) {
      const auto ip = row.IP.toString();
      const auto known = byIP.find(ip);
      const protocol::NetPeer* peer = known == byIP.end() ? nullptr : known->second;
      out.push_back(PathInfo{
          .Name = peer ? peer->Name : std::string(),
          .IP = ip,
          .Path = row.Path,
          .Addr = row.Addr.addr.valid() ? base::joinHostPort(row.Addr.addr.toString(), std::to_string(row.Addr.port))
                                        : std::string(),
          .RTT = row.RTT,
          .DirectCapable = row.HasDisco,
          .Online = peer && peer->Online,
      });
      covered.insert(ip);
    }
  }
  for (const auto& p : peers) {
    if (covered.contains(canonicalIP(p.IP))) continue;
    out.push_back(PathInfo{.Name = p.Name, .IP = p.IP, .Path = "relay", .Online = p.Online});
  }
  std::stable_sort(out.begin(), out.end(), [](const PathInfo& a, const PathInfo& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace wgnet
