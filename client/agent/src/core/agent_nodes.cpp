// The agent's side of node selection: its book, made once from the options,
// and the notes each connection attempt leaves in it.
#include "core/agent_impl.hpp"
#include "nodes/node_addr.hpp"

namespace agent {

namespace asio = boost::asio;

std::shared_ptr<nodes::nodeBook> Agent::Impl::book() {
  std::call_once(bookOnce, [this] {
    if (opt.ServerPinned) return;
    nodes::bookOptions bo;
    bo.cachePath = opt.NodeCachePath;
    bo.log = log;
    bo.probeRound = t.NodeProbeRound;
    // The book lives as long as the agent; a probe needs the agent only
    // while the attempt that asked for it runs.
    bo.probe = [weak = weak_from_this()](base::Context ctx,
                                         std::string addr) -> asio::awaitable<base::Result<base::Duration>> {
      auto self = weak.lock();
      if (!self) co_return base::fail("ajan kapandi");
      co_return co_await self->probeNode(std::move(ctx), std::move(addr));
    };
    std::vector<std::string> seeds{serverAddr()};
    seeds.insert(seeds.end(), opt.Servers.begin(), opt.Servers.end());
    auto b = std::make_shared<nodes::nodeBook>(std::move(bo));
    b->setSeeds(seeds);
    bookV = std::move(b);
  });
  return bookV;
}

asio::awaitable<std::string> Agent::Impl::pickAddr(base::Context ctx) {
  std::string server = serverAddr();
  auto b = book();
  if (!b) co_return server;
  std::string picked = co_await b->pick(std::move(ctx), server);
  co_return picked.empty() ? server : picked;
}

asio::awaitable<base::Result<base::Duration>> Agent::Impl::probeNode(base::Context ctx, std::string addr) {
  if (!probe) co_return base::fail("ajan henuz hazir degil");
  auto [pctx, cancel] = base::withTimeout(ctx, t.NodeProbe);
  auto r = co_await probe(pctx, std::move(addr));
  cancel();
  co_return r;
}

std::string Agent::Impl::curAttempt() {
  std::lock_guard lock(attemptMu);
  return attemptAdr;
}

void Agent::Impl::noteAddrFail(const std::string& addr) {
  if (auto b = book()) b->markFail(addr);
}

void Agent::Impl::noteConnected(const protocol::HelloAck& ack) {
  auto b = book();
  if (!b) return;
  if (opt.Insecure && !ack.Nodes.empty()) {
    // Without TLS nothing vouches for these addresses, and the token goes
    // to whichever of them the next attempt picks.
    log.warn("dugum ipuclari sifresiz baglantidan geldi ve izleniyor; token bu adreslere gidebilir");
  }
  b->connected(curAttempt(), ack);
}

std::string Agent::Impl::prevNodeHint() {
  auto b = book();
  return b ? b->prevNodeFor(curAttempt()) : std::string();
}

NodeStatusView Agent::Impl::nodeStatus() {
  auto b = book();
  if (!b) return NodeStatusView{{}, true, {}};
  auto snap = b->snapshot();
  NodeStatusView out{snap.current, false, {}};
  if (!snap.hasHints) return out;
  for (const auto& c : snap.candidates) {
    out.nodes.push_back(NodeView{c.NodeID, c.Addr, c.Region, c.Priority, c.Healthy,
                                 !snap.current.empty() && nodes::sameAddr(snap.current, c.Addr),
                                 static_cast<double>(c.RTT.count()) / 1e6});
  }
  return out;
}

}  // namespace agent
