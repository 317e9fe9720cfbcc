#pragma once
// The processes the share benchmark measures through, started as they are
// deployed: the stand-in with its coordinator and relay, and two agents
// (quarno-agent-host) on it over TLS, each a process with its own node.
// The owner shares two local ports with every other device; the user opens
// an access listener on loopback to each of them. Whether packets between
// the two go through the stand-in's relay or straight between the agents is
// the stand-in's to allow.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "net_standin.hpp"

namespace bench::share {

// The owner's local ports its shares lead to.
struct SharedPorts {
  std::uint16_t iperf = 0;  // an iperf3 -s
  std::uint16_t echo = 0;   // a bench::LocalServer
};

// Where the agents find the stand-in's link.
struct ShareLink {
  std::string url;
  std::string caPath;
};

// Where each agent runs: a command line its own goes behind, such as
// `ip netns exec NS`; empty: in this process's namespace.
struct AgentPlaces {
  std::vector<std::string> owner{}, user{};
};

// One agent (quarno-agent-host) named `name`, its home and log in `dir`, on
// the stand-in's link, behind `place`, with these further flags; started,
// not awaited.
base::Result<fixtures::ChildProcess> startNetAgent(const std::filesystem::path& dir, const std::string& name,
                                                   const ShareLink& link, const std::vector<std::string>& place,
                                                   const std::vector<std::string>& netArgs);

struct ShareAgents {
  fixtures::ChildProcess owner;  // B
  fixtures::ChildProcess user;   // A
  // A's access listeners on 127.0.0.1 (in A's namespace) to B's shares.
  std::uint16_t iperfAccess = 0, echoAccess = 0;
};

// Both agents started in `dir` and ready: the shares made, the listeners open.
base::Result<ShareAgents> startShareAgents(const std::filesystem::path& dir, const ShareLink& link, SharedPorts shared,
                                           const AgentPlaces& places = {});

struct ShareRig {
  NetStandIn standIn;
  ShareAgents agents;
};

// The stand-in as a process of its own (no direct paths) and both agents on it.
base::Result<ShareRig> startShareRig(const std::filesystem::path& dir, SharedPorts shared);

}  // namespace bench::share
