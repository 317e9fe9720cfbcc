#pragma once
// Private-network shares as the local control socket carries them: a share
// to create, its recipients, and a share as reported back. Free of the JSON
// layer, so that the agent's public header can name them; their JSON forms
// are in share_records.hpp.
#include <cstdint>
#include <string>
#include <vector>

namespace localctl {

// A recipient of a share.
struct Grantee {
  std::string Type;  // "user", "group" or "device"
  std::string ID;

  bool operator==(const Grantee&) const = default;
};

// A share to create (built with designated initializers, so every field has
// an initializer of its own).
struct ShareSpec {
  std::string Name{};
  std::int64_t Port = 0;
  std::string Proto{};  // "tcp" or "udp"; empty means "tcp"
  std::vector<Grantee> To{};
  std::int64_t ExpiresSec = 0;  // lifetime; zero for none
  bool Persist = false;         // kept across restarts of the agent

  bool operator==(const ShareSpec&) const = default;
};

// A share as the agent reports it.
struct ShareInfo {
  std::string ID;
  std::string Name;
  std::int64_t Port = 0;
  std::string Proto;
  std::vector<Grantee> To;
  std::vector<std::string> Allow;  // the peers the service allows
  std::int64_t ExpiresUnix = 0;    // Unix seconds
  bool Persistent = false;
  std::string Path;  // to the allowed peers: "direct", "relay" or "mixed"

  bool operator==(const ShareInfo&) const = default;
};

}  // namespace localctl
