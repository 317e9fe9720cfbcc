// The Agent's network operations, handed to the private-network folder with
// the switches they depend on.
#include "agent/agent.hpp"
#include "core/agent_impl.hpp"
#include "localctl/net_records.hpp"
#include "net/tun_ops.hpp"

namespace agent {

bool Agent::tunSupported() const { return net::tunSupported(impl_->opt.NoNet, impl_->opt.NoTUN); }

base::Result<localctl::TunInfo> Agent::NetUp(base::Context ctx) {
  return net::netUp(impl_->netRT, tunSupported(), ctx);
}

base::Result<localctl::TunInfo> Agent::NetDown(base::Context ctx) { return net::netDown(impl_->netRT, ctx); }

localctl::TunInfo Agent::NetTunStatus() const { return net::netTunStatus(impl_->netRT); }

}  // namespace agent
