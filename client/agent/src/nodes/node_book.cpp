#include "nodes/node_book.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/context_asio.hpp"
#include "base/queue.hpp"
#include "base/strings.hpp"
#include "nodes/node_addr.hpp"
#include "nodes/node_cache.hpp"

namespace agent::nodes {

namespace asio = boost::asio;

namespace {

struct probeResult {
  std::string addr;
  base::Result<base::Duration> rtt;
};

// One probe; its outcome always reaches `out`, which has room for every
// probe of the round.
asio::awaitable<void> runProbe(probeFunc probe, base::Context ctx, std::string addr,
                               std::shared_ptr<base::BoundedQueue<probeResult>> out) {
  base::Result<base::Duration> rtt = base::fail("probe ended unexpectedly");
  try {
    rtt = co_await probe(ctx, addr);
  } catch (const std::exception& e) {
    rtt = base::fail(e.what());
  }
  (void)out->tryPush(probeResult{std::move(addr), std::move(rtt)});
}

// Probing pays only when it can change the pick: an assigned node that has
// not failed is taken as it is, and one live candidate needs no comparison.
bool measureWanted(const std::vector<nodeCandidate>& ranked) {
  if (ranked.front().Assigned && !ranked.front().Failed) return false;
  const auto live = std::count_if(ranked.begin(), ranked.end(), [](const auto& c) { return !c.Failed; });
  return live > 1 && std::any_of(ranked.begin(), ranked.end(),
                                 [](const auto& c) { return !c.Failed && c.RTT <= base::Duration::zero(); });
}

std::vector<protocol::NodeHint> keptHints(const std::vector<protocol::NodeHint>& sent) {
  std::vector<protocol::NodeHint> kept;
  for (const auto& h : sent) {
    if (kept.size() == maxHints) break;
    auto addr = normalizeHintAddr(h.Address);
    if (addr.empty() || h.NodeID.empty()) continue;
    kept.push_back(h);
    kept.back().Address = std::move(addr);
  }
  return kept;
}

}  // namespace

nodeBook::nodeBook(bookOptions o)
    : cachePath_(std::move(o.cachePath)),
      log_(std::move(o.log)),
      probe_(std::move(o.probe)),
      now_(std::move(o.now)),
      probeRound_(o.probeRound) {}

base::Time nodeBook::now() const { return now_ ? now_() : base::Time::now(); }

void nodeBook::setSeeds(const std::vector<std::string>& list) {
  std::vector<std::string> seeds;
  for (const auto& entry : list) {
    const std::string_view s = base::trimSpace(entry);
    if (s.empty()) continue;
    if (std::any_of(seeds.begin(), seeds.end(), [&](const auto& kept) { return sameAddr(kept, s); })) continue;
    seeds.emplace_back(s);
  }
  {
    std::lock_guard lock(mu_);
    if (!seeds_.empty() && !seeds.empty() && sameAddr(seeds.front(), seeds_.front())) {
      seeds_ = std::move(seeds);
      return;
    }
  }
  // Another service (or the first call): nothing learnt so far applies.
  std::optional<nodeCacheFile> cache;
  if (!seeds.empty()) cache = loadNodeCache(cachePath_, seeds.front(), now());
  std::lock_guard lock(mu_);
  seeds_ = std::move(seeds);
  nodes_.clear();
  assigned_.clear();
  lastNodeID_.clear();
  lastAddr_.clear();
  current_.clear();
  failedAt_.clear();
  rtt_.clear();
  if (cache) {
    nodes_ = std::move(cache->Nodes);
    assigned_ = std::move(cache->Assigned);
    lastNodeID_ = std::move(cache->LastNodeID);
    lastAddr_ = std::move(cache->LastAddr);
  }
}

rankInput nodeBook::input() const {
  const base::Time t = now();
  rankInput in{seeds_, nodes_, assigned_, {}, {}};
  for (const auto& [key, e] : rtt_) {
    if (t.sub(e.at) < rttMemory) in.rtt.emplace(key, e.d);
  }
  for (const auto& [key, at] : failedAt_) {
    if (t.sub(at) < failureMemory) in.failedAt.emplace(key, at);
  }
  return in;
}

std::vector<nodeCandidate> nodeBook::rank() const {
  std::lock_guard lock(mu_);
  return rankNodes(input());
}

asio::awaitable<std::string> nodeBook::pick(base::Context ctx, std::string serverAddr) {
  std::optional<std::vector<std::string>> reseed;
  {
    std::lock_guard lock(mu_);
    if (seeds_.empty() || !sameAddr(seeds_.front(), serverAddr)) {
      reseed.emplace(1, serverAddr);
      if (!seeds_.empty()) reseed->insert(reseed->end(), seeds_.begin() + 1, seeds_.end());
    }
  }
  if (reseed) setSeeds(*reseed);
  auto ranked = rank();
  if (ranked.empty()) co_return serverAddr;
  if (probe_ && measureWanted(ranked)) {
    co_await measure(ctx, ranked);
    ranked = rank();
  }
  co_return ranked.front().Addr;
}

asio::awaitable<void> nodeBook::measure(base::Context ctx, std::vector<nodeCandidate> candidates) {
  std::vector<std::string> addrs;
  for (const auto& c : candidates) {
    if (addrs.size() == maxProbesPerRound) break;
    if (!c.Failed && c.RTT <= base::Duration::zero()) addrs.push_back(c.Addr);
  }
  if (addrs.empty() || !probe_) co_return;
  auto [roundCtx, endRound] = base::withTimeout(ctx, probeRound_);
  auto results = std::make_shared<base::BoundedQueue<probeResult>>(addrs.size());
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs) asio::co_spawn(ex, runProbe(probe_, roundCtx, addr, results), asio::detached);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // Each probe ends by the round's limit at the latest; only the end of
    // the caller's context stops the wait before every result is in.
    auto r = co_await base::awaitPop(ctx, *results);
    if (!r) break;
    noteProbe(r->addr, r->rtt);
  }
  endRound();
}

void nodeBook::noteProbe(const std::string& addr, const base::Result<base::Duration>& rtt) {
  std::lock_guard lock(mu_);
  if (!rtt) {
    failedAt_[addrKey(addr)] = now();
    return;
  }
  rtt_[addrKey(addr)] = rttEntry{std::max(*rtt, base::Duration(1)), now()};
}

void nodeBook::markFail(const std::string& addr) {
  std::lock_guard lock(mu_);
  failedAt_[addrKey(addr)] = now();
}

void nodeBook::connected(const std::string& addr, const protocol::HelloAck& ack) {
  nodeCacheFile record;
  {
    std::lock_guard lock(mu_);
    current_ = addr;
    failedAt_.erase(addrKey(addr));
    if (auto kept = keptHints(ack.Nodes); !kept.empty()) nodes_ = std::move(kept);
    std::string nodeID = ack.NodeID;
    if (nodeID.empty()) {
      for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
        if (sameAddr(it->Address, addr)) {
          nodeID = it->NodeID;
          break;
        }
      }
    }
    if (!ack.AssignedNode.empty()) {
      assigned_ = ack.AssignedNode;
    } else if (!nodeID.empty() && !ack.Nodes.empty()) {
      assigned_ = nodeID;
    }
    if (!nodeID.empty()) lastNodeID_ = nodeID;
    lastAddr_ = addr;
    if (nodes_.empty()) return;
    record.Seed = seeds_.empty() ? std::string() : seeds_.front();
    record.Nodes = nodes_;
    record.Assigned = assigned_;
    record.LastNodeID = lastNodeID_;
    record.LastAddr = lastAddr_;
    record.SavedAt = now();
  }
  if (auto saved = saveNodeCache(cachePath_, std::move(record)); !saved) {
    log_.debug("dugum onbellegi yazilamadi", "hata", saved.error());
  }
}

std::string nodeBook::prevNodeFor(const std::string& addr) const {
  std::lock_guard lock(mu_);
  if (lastNodeID_.empty() || lastAddr_.empty() || sameAddr(lastAddr_, addr)) return {};
  return lastNodeID_;
}

nodeBook::view nodeBook::snapshot() const {
  std::lock_guard lock(mu_);
  return view{current_, rankNodes(input()), !nodes_.empty()};
}

}  // namespace agent::nodes
