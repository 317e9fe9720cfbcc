#include "tunnels/tunnel_metrics.hpp"

#include <algorithm>
#include <vector>

#include "base/saturate.hpp"

namespace agent::tunnels {

namespace {

// The sample at the rank nearest to q of n sorted values (1-based rank
// round(n*q), clamped to the list).
double percentile(const std::vector<double>& sorted, double q) {
  const auto n = sorted.size();
  auto i = static_cast<std::int64_t>(static_cast<double>(n) * q + 0.5) - 1;
  i = std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1);
  return sorted[static_cast<std::size_t>(i)];
}

}  // namespace

tunnelMetrics::tunnelStat* tunnelMetrics::entry(const std::string& tunnelID) {
  if (auto it = stats_.find(tunnelID); it != stats_.end()) return &it->second;
  if (stats_.size() >= maxTunnels) return nullptr;
  return &stats_[tunnelID];
}

void tunnelMetrics::retain(const std::vector<std::string>& tunnelIDs) {
  std::lock_guard lock(mu_);
  std::erase_if(stats_, [&](const auto& kv) {
    return std::find(tunnelIDs.begin(), tunnelIDs.end(), kv.first) == tunnelIDs.end();
  });
}

void tunnelMetrics::request(const std::string& tunnelID) {
  if (tunnelID.empty()) return;
  std::lock_guard lock(mu_);
  if (auto* st = entry(tunnelID)) ++st->requests;
}

void tunnelMetrics::addIn(const std::string& tunnelID, std::int64_t n) {
  if (tunnelID.empty() || n <= 0) return;
  std::lock_guard lock(mu_);
  if (auto* st = entry(tunnelID)) st->bytesIn = base::addSat(st->bytesIn, n);
}

void tunnelMetrics::addOut(const std::string& tunnelID, std::int64_t n) {
  if (tunnelID.empty() || n <= 0) return;
  std::lock_guard lock(mu_);
  if (auto* st = entry(tunnelID)) st->bytesOut = base::addSat(st->bytesOut, n);
}

void tunnelMetrics::addError(const std::string& tunnelID) {
  if (tunnelID.empty()) return;
  std::lock_guard lock(mu_);
  if (auto* st = entry(tunnelID)) ++st->errors;
}

void tunnelMetrics::observe(const std::string& tunnelID, base::Duration latency) {
  if (tunnelID.empty()) return;
  const double ms = static_cast<double>(latency.count()) / 1e6;
  std::lock_guard lock(mu_);
  auto* st = entry(tunnelID);
  if (st == nullptr) return;
  st->lat[st->latPos] = ms;
  st->latPos = (st->latPos + 1) % latencyRing;
  st->latN = std::min(st->latN + 1, latencyRing);
}

tunnelMetrics::counters tunnelMetrics::snapshot(const std::string& tunnelID) const {
  if (tunnelID.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = stats_.find(tunnelID);
  if (it == stats_.end()) return {};
  const auto& st = it->second;
  counters c{st.requests, st.bytesIn, st.bytesOut, st.errors, 0, 0};
  if (st.latN > 0) {
    std::vector<double> sorted(st.lat.begin(), st.lat.begin() + static_cast<std::ptrdiff_t>(st.latN));
    std::sort(sorted.begin(), sorted.end());
    c.p50 = percentile(sorted, 0.5);
    c.p95 = percentile(sorted, 0.95);
  }
  return c;
}

}  // namespace agent::tunnels
