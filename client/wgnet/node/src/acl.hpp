#pragma once
// The network's access list for new inbound flows in TUN mode, compiled from
// the map's rules: an allow-list, first match first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ip_pkt.hpp"
#include "protocol/net_map.hpp"

namespace wgnet {

struct ip4Prefix {
  Ip4 addr;  // host bits cleared
  int bits = 0;
  bool contains(Ip4 ip) const;
};

struct aclRule {
  std::string id;
  std::vector<ip4Prefix> src;
  std::uint8_t proto = 0;  // 0: any of TCP, UDP and ICMP echo
  std::uint16_t lo = 0;
  std::uint16_t hi = 0;
  bool ports = false;  // the rule has a port range

  bool match(const ipPkt& p) const;
};

// Rules that do not compile are dropped; the others keep their order.
std::vector<aclRule> compileACL(const std::vector<protocol::NetACLRule>& rules);
// "80", "80-90", " 80 - 90 "; none for 0, a range that runs backwards or
// anything that is not a port.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text);

}  // namespace wgnet
