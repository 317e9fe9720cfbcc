#pragma once
// The private network as the local control socket reports it: the path to
// each peer device and the state of the system-wide network layer.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace localctl {

// A peer device and the path to it.
struct PathInfo {
  std::string Name;
  std::string IP;
  bool Online = false;
  std::string Path;
  std::string Addr;  // the endpoint address
  std::int64_t RttMs = 0;
  bool DirectCapable = false;

  bool operator==(const PathInfo&) const = default;
};
QN_JSON(PathInfo, (Name, "name"), (IP, "ip"), (Online, "online"), (Path, "path"), (Addr, "addr,omitempty"),
        (RttMs, "rtt_ms,omitempty"), (DirectCapable, "direct_capable,omitempty"))

// The system-wide network layer.
struct TunInfo {
  bool Active = false;
  std::string Interface;
  std::string Name;
  std::string IP;
  std::string Pool;
  std::string Resolver;
  std::int64_t MTU = 0;
  std::string Platform;
  bool ServerTun = false;
  bool Connected = false;
  std::string Reason;
  bool Wanted = false;
  bool DNSOK = false;
  std::string DNSMethod;
  std::string DNSNote;
  std::int64_t DroppedIn = 0;
  std::int64_t DroppedOut = 0;
  std::int64_t DNSServed = 0;
  std::vector<PathInfo> Peers;
  bool Service = false;

  bool operator==(const TunInfo&) const = default;
};
QN_JSON(TunInfo, (Active, "active"), (Interface, "interface,omitempty"), (Name, "name,omitempty"), (IP, "ip,omitempty"),
        (Pool, "pool,omitempty"), (Resolver, "resolver,omitempty"), (MTU, "mtu,omitempty"),
        (Platform, "platform,omitempty"), (ServerTun, "server_tun"), (Connected, "connected"),
        (Reason, "reason,omitempty"), (Wanted, "wanted"), (DNSOK, "dns_ok"), (DNSMethod, "dns_method,omitempty"),
        (DNSNote, "dns_note,omitempty"), (DroppedIn, "dropped_in"), (DroppedOut, "dropped_out"),
        (DNSServed, "dns_served"), (Peers, "peers,omitempty"), (Service, "service,omitempty"))

}  // namespace localctl
