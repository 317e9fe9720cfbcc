#pragma once
// The processes the share benchmark measures through, started as they are
// deployed: the stand-in with its coordinator and relay, and two agents
// (quarno-agent-host) on it over TLS, each a process with its own node.
// The owner shares two local ports with every other device; the user opens
// an access listener on loopback to each of them. The stand-in grants no
// direct paths, so every packet between the two goes through its relay.
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "net_standin.hpp"

namespace bench::share {

// The owner's local ports its shares lead to.
struct SharedPorts {
  std::uint16_t iperf = 0;  // an iperf3 -s
  std::uint16_t echo = 0;   // a bench::LocalServer
};

struct ShareRig {
  NetStandIn standIn;
  fixtures::ChildProcess owner;  // B
  fixtures::ChildProcess user;   // A
  // A's access listeners on 127.0.0.1 to B's shares.
  std::uint16_t iperfAccess = 0, echoAccess = 0;
};

// Everything started and ready in `dir`: the shares made, the listeners open.
base::Result<ShareRig> startShareRig(const std::filesystem::path& dir, SharedPorts shared);

}  // namespace bench::share
