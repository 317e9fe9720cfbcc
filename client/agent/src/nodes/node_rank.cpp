#include "nodes/node_rank.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "nodes/node_addr.hpp"

namespace agent::nodes {

namespace {

// Adds `c` unless its address is there; a candidate with a node id takes the
// place (not the position) of an earlier one without.
void collect(std::vector<nodeCandidate>& out, std::map<std::string, std::size_t>& at, nodeCandidate c) {
  if (c.Addr.empty()) return;
  auto key = addrKey(c.Addr);
  if (auto it = at.find(key); it != at.end()) {
    auto& earlier = out[it->second];
    if (!c.NodeID.empty() && earlier.NodeID.empty()) {
      c.order = earlier.order;
      earlier = std::move(c);
    }
    return;
  }
  c.order = static_cast<int>(out.size());
  at.emplace(std::move(key), out.size());
  out.push_back(std::move(c));
}

base::Duration rttOrLongest(const nodeCandidate& c) {
  return c.RTT > base::Duration::zero() ? c.RTT : base::Duration::max();
}

bool ranksBefore(const nodeCandidate& a, const nodeCandidate& b) {
  if (a.Failed != b.Failed) return !a.Failed;
  if (a.Failed && a.FailedAt != b.FailedAt) return a.FailedAt < b.FailedAt;
  if (a.Healthy != b.Healthy) return a.Healthy;
  if (a.Assigned != b.Assigned) return a.Assigned;
  if (a.Priority != b.Priority) return a.Priority < b.Priority;
  if (rttOrLongest(a) != rttOrLongest(b)) return rttOrLongest(a) < rttOrLongest(b);
  return a.order < b.order;
}

}  // namespace

std::vector<nodeCandidate> rankNodes(const rankInput& in) {
  // A service reached by name has no reason to send the agent to a bare
  // address, whose certificate check would then rest on an IP literal.
  const bool skipIPHints = !in.seeds.empty() && !isIPHost(in.seeds.front());
  std::vector<nodeCandidate> out;
  std::map<std::string, std::size_t> at;
  for (const auto& h : in.hints) {
    nodeCandidate c;
    c.Addr = normalizeHintAddr(h.Address);
    if (skipIPHints && isIPHost(c.Addr)) continue;
    c.NodeID = h.NodeID;
    c.Region = h.Region;
    c.Priority = h.Priority;
    c.Healthy = h.Healthy;
    c.Assigned = !in.assigned.empty() && in.assigned == h.NodeID;
    collect(out, at, std::move(c));
  }
  for (const auto& s : in.seeds) {
    nodeCandidate c;
    c.Addr = std::string(base::trimSpace(s));
    c.Priority = seedPriority;
    c.Healthy = true;
    collect(out, at, std::move(c));
  }
  for (auto& c : out) {
    const auto key = addrKey(c.Addr);
    if (auto it = in.rtt.find(key); it != in.rtt.end()) c.RTT = it->second;
    if (auto it = in.failedAt.find(key); it != in.failedAt.end()) {
      c.Failed = true;
      c.FailedAt = it->second;
    }
  }
  std::stable_sort(out.begin(), out.end(), ranksBefore);
  return out;
}

}  // namespace agent::nodes
