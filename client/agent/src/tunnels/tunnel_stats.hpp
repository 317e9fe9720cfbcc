#pragma once
// The per-tunnel counters as one link feeds them: only tunnels that the
// service configured on this link are counted, so that ids a peer makes up
// cannot grow the agent's tables. Each request or tunnel asks once, for its
// meter.
#include <memory>
#include <string>

#include "base/duration.hpp"
#include "tunnels/targets.hpp"
#include "tunnels/tunnel_metrics.hpp"

namespace agent::tunnels {

// The counters of one tunnel as one request feeds them: whether the tunnel is
// configured is asked once, not at every count. Empty: nothing is counted.
class tunnelMeter {
 public:
  tunnelMeter() = default;
  tunnelMeter(tunnelMetrics* metrics, std::string tunnelID) : metrics_(metrics), id_(std::move(tunnelID)) {}

  void request() const {
    if (metrics_) metrics_->request(id_);
  }
  void addIn(std::int64_t n) const {
    if (metrics_) metrics_->addIn(id_, n);
  }
  void addOut(std::int64_t n) const {
    if (metrics_) metrics_->addOut(id_, n);
  }
  void addError() const {
    if (metrics_) metrics_->addError(id_);
  }
  void observe(base::Duration latency) const {
    if (metrics_) metrics_->observe(id_, latency);
  }
  // Whether the tunnel is counted at all.
  bool counts() const { return metrics_ != nullptr; }

 private:
  tunnelMetrics* metrics_ = nullptr;  // the owner's, which outlives every request
  std::string id_;
};

class tunnelStats {
 public:
  tunnelStats(std::shared_ptr<tunnelMetrics> metrics, std::shared_ptr<const targetTable> targets)
      : metrics_(std::move(metrics)), targets_(std::move(targets)) {}

  tunnelMeter meter(const std::string& t) const {
    if (t.empty() || !targets_->known(t)) return {};
    return tunnelMeter(metrics_.get(), t);
  }

 private:
  std::shared_ptr<tunnelMetrics> metrics_;
  std::shared_ptr<const targetTable> targets_;
};

}  // namespace agent::tunnels
