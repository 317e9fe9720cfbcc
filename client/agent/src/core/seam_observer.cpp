#include "core/seam_observer.hpp"

#include <utility>

namespace agent::core {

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
  if (disconnects_.size() > maxDisconnects) disconnects_.erase(disconnects_.begin());
  if (err) lastErr_ = std::move(reason);
}

void agentObs::read(const std::function<void(const view&)>& read) const {
  std::lock_guard lock(mu_);
  read(view{startedAt_, reconnects_, disconnects_, lastErr_, tunnels_});
}

}  // namespace agent::core
