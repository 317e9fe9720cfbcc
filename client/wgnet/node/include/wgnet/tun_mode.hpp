#pragma once
// TUN mode: the node's WireGuard device on a system TUN interface behind the
// packet filter, so that every program of this computer reaches the peers and
// the peers reach this computer's ports. What a switch is asked for and what
// it reports.
#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "wgnet/filter_stats.hpp"
#include "wgnet/os_net.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {

struct TUNOptions {
  std::string Name{};                                                  // requested interface name; empty: "quarno0"
  std::shared_ptr<OSNet> OS{};                                         // empty: this platform's driver
  std::function<base::Result<std::vector<IfaceAddr>>()> LocalAddrs{};  // empty: LocalIfaceAddrs
  bool DenyInbound = false;  // refuse inbound connections that are not replies
};

struct TUNStatus {
  bool Active = false;
  std::string Interface{};
  std::string IP{};
  std::string Pool{};  // CIDR
  int MTU = 0;
  std::string Resolver{};
  bool DNSOK = false;
  std::string DNSMethod{};
  std::string DNSNote{};
  FilterStats Filter{};
  std::string Platform{};  // the driver's Name()
  bool ServerTun = false;

  bool operator==(const TUNStatus&) const = default;
};

// The virtual DNS address of an IPv4 pool: its network address plus one.
boost::asio::ip::address_v4 ResolverFor(const wireguard::Prefix& pool);

// QUARNO_NET_ACCESS_LOG, trimmed and lower-cased, is "0", "no", "off" or "false".
bool alogDisabledByEnv();

}  // namespace wgnet
