#include "net/tun_ops.hpp"

#include <string>

#include "agent/agent.hpp"

namespace agent::net {

namespace {

// The node-less answer to a switch. A node can only be recorded by the
// private network, which brings the node's own TUN switch with it; until
// then a recorded handle changes nothing and the network stays unavailable.
base::Result<localctl::TunInfo> withNode(const netRuntime& rt) {
  auto handle = rt.get();
  if (!handle) return base::fail(std::move(handle.error()));
  return base::fail(ErrNetUnavailable);
}

}  // namespace

bool tunSupported(bool noNet, bool noTUN) { return !noNet && !noTUN; }

base::Result<localctl::TunInfo> netUp(netRuntime& rt, bool supported, const base::Context&) {
  if (!supported) return base::fail(std::string(tunOffText));
  return withNode(rt);
}

base::Result<localctl::TunInfo> netDown(netRuntime& rt, const base::Context&) {
  rt.setWanted(false);
  return withNode(rt);
}

localctl::TunInfo netTunStatus(const netRuntime& rt) {
  localctl::TunInfo info;
  info.Wanted = rt.wanted();
  info.Reason = std::string(noNodeReason);
  return info;
}

}  // namespace agent::net
