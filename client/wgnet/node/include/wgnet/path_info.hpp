#pragma once
// How this device reaches one peer of the network.
#include <chrono>
#include <string>

namespace wgnet {

struct PathInfo {
  std::string Name{};
  std::string IP{};
  std::string Path{};  // "direct" or "relay"
  std::string Addr{};  // address:port of the direct path; empty on the relay
  std::chrono::nanoseconds RTT{};
  bool DirectCapable = false;  // the peer has a discovery key
  bool Online = false;         // connected to the service, as the map says

  bool operator==(const PathInfo&) const = default;
};

}  // namespace wgnet
