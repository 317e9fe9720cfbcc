// The Agent's network operations, handed to the private-network folder with
// the switches they depend on.
#include <thread>

#include "agent/agent.hpp"
#include "agent/net_testing.hpp"
#include "base/await_result.hpp"
#include "core/agent_impl.hpp"
#include "localctl/net_records.hpp"
#include "net/access_ops.hpp"
#include "net/share_ops.hpp"
#include "net/tun_ops.hpp"
#include "protocol/net_share.hpp"
#include "wgnet/relay_bind.hpp"

namespace agent {

bool Agent::tunSupported() const { return net::tunSupported(impl_->opt.NoNet, impl_->opt.NoTUN); }

namespace {

constexpr const char* ioThreadRefusal =
    "TUN anahtari ajanin kendi G/C is parcacigindan cagrilamaz (bekledigi isi o is parcacigi yapar)";

}  // namespace

bool Agent::onIOThread() const { return impl_->ioThread.load() == std::this_thread::get_id(); }

// The switches wait on the node, whose tasks run on the agent's loop: the
// caller's own private loop drives the steps while the agent's loop goes on.
base::Result<localctl::TunInfo> Agent::NetUp(base::Context ctx) {
  if (onIOThread()) return base::fail(ioThreadRefusal);
  auto op = net::netUp(impl_->netRT, impl_->tunConfig(), std::move(ctx));
  return base::awaitResult(std::move(op));
}

base::Result<localctl::TunInfo> Agent::NetDown(base::Context) {
  if (onIOThread()) return base::fail(ioThreadRefusal);
  auto op = net::netDown(impl_->netRT, impl_->opt.OnNetEvent);
  return base::awaitResult(std::move(op));
}

localctl::TunInfo Agent::NetTunStatus() const { return net::netTunStatus(impl_->netRT); }

boost::asio::awaitable<base::Result<void>> Agent::AccessClose(std::string local) {
  co_return net::accessClose(impl_->netRT, local);
}

boost::asio::awaitable<base::Result<std::string>> Agent::AccessOpen(base::Context ctx, std::string target,
                                                                    std::string local) {
  co_return co_await net::accessOpen(impl_->netRT, std::move(ctx), std::move(target), std::move(local),
                                     impl_->opt.OnNetEvent);
}

boost::asio::awaitable<base::Result<localctl::ShareInfo>> Agent::ShareCreate(base::Context ctx,
                                                                             localctl::ShareSpec spec) {
  co_return co_await net::shareCreate(impl_->netRT, std::move(ctx), std::move(spec));
}

boost::asio::awaitable<base::Result<localctl::ShareInfo>> Agent::ShareDelete(base::Context ctx, std::string idOrName) {
  co_return co_await net::shareDelete(impl_->netRT, std::move(ctx), std::move(idOrName));
}

boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> Agent::ShareList() {
  co_return net::shareList(impl_->netRT);
}

base::Result<std::vector<protocol::NetShareIn>> Agent::NetSharesIn() const { return net::netSharesIn(impl_->netRT); }

base::Result<std::vector<localctl::PathInfo>> Agent::NetPaths() const { return net::netPaths(impl_->netRT); }

boost::asio::awaitable<base::Result<void>> Agent::NetWaitReady(base::Context ctx) {
  co_return co_await net::netWaitReady(impl_->netRT, std::move(ctx));
}

std::shared_ptr<netstack::Stack> NetStackForTesting(const Agent& agent) {
  auto handle = agent.impl_->netRT.get();
  return handle ? handle->node->UserStack() : nullptr;
}

void NetBlackholeDirectForTesting(const Agent& agent, bool on) {
  if (auto handle = agent.impl_->netRT.get()) handle->node->BlackholeDirectForTesting(on);
}

NetTraffic NetTrafficForTesting(const Agent& agent) {
  auto handle = agent.impl_->netRT.get();
  if (!handle) return {};
  const auto c = handle->node->TrafficStats();
  return {.DirectTx = c.DirectTx, .RelayTx = c.RelayTx, .RelayRx = c.RelayRx};
}

}  // namespace agent
