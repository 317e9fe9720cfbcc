#include "core/seam_observer.hpp"

namespace agent::core {

void tunnelMetrics::request(const std::string& tunnelID) {
  std::lock_guard lock(mu_);
  ++stats_[tunnelID].requests;
}

void tunnelMetrics::addIn(const std::string& tunnelID, std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  stats_[tunnelID].bytesIn += n;
}

void tunnelMetrics::addOut(const std::string& tunnelID, std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  stats_[tunnelID].bytesOut += n;
}

void tunnelMetrics::addError(const std::string& tunnelID) {
  std::lock_guard lock(mu_);
  ++stats_[tunnelID].errors;
}

tunnelMetrics::counters tunnelMetrics::snapshot(const std::string& tunnelID) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(tunnelID);
  return it == stats_.end() ? counters{} : it->second;
}

void agentObs::markStarted() {
  std::lock_guard lock(mu_);
  if (startedAt_.isZero()) startedAt_ = base::Time::now();
}

void agentObs::onConnected(const std::vector<protocol::TunnelSpec>& tunnels) {
  std::lock_guard lock(mu_);
  if (everConnected_) ++reconnects_;
  everConnected_ = true;
  lastErr_.clear();
  tunnels_ = tunnels;
}

void agentObs::setTunnels(const std::vector<protocol::TunnelSpec>& tunnels) {
  std::lock_guard lock(mu_);
  tunnels_ = tunnels;
}

void agentObs::recordDisconnect(const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  std::string reason = err ? err->text() : std::string("baglanti kapandi");
  disconnects_.push_back({base::formatRFC3339(base::Time::nowUTC()), reason});
  if (disconnects_.size() > 10) disconnects_.erase(disconnects_.begin());
  if (err) lastErr_ = std::move(reason);
}

std::int64_t agentObs::reconnects() const {
  std::lock_guard lock(mu_);
  return reconnects_;
}

std::vector<disconnectInfo> agentObs::disconnects() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

std::string agentObs::lastErr() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

}  // namespace agent::core
