#include "net/tun_ops.hpp"

#include <string>

#include "agent/agent.hpp"

namespace agent::net {

bool tunSupported(bool noNet, bool noTUN) { return !noNet && !noTUN; }

base::Result<localctl::TunInfo> netUp(netRuntime& rt, bool supported, const base::Context&) {
  if (!supported) return base::fail(std::string(tunOffText));
  return base::fail(nodeless(rt));
}

base::Result<localctl::TunInfo> netDown(netRuntime& rt, const base::Context&) {
  rt.setWanted(false);
  return base::fail(nodeless(rt));
}

localctl::TunInfo netTunStatus(const netRuntime& rt) {
  localctl::TunInfo info;
  info.Wanted = rt.wanted();
  info.Reason = std::string(noNodeReason);
  return info;
}

}  // namespace agent::net
