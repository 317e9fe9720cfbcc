#pragma once
// The per-tunnel counters as one link feeds them: only tunnels that the
// service configured on this link are counted, so that ids a peer makes up
// cannot grow the agent's tables.
#include <memory>
#include <string>

#include "base/duration.hpp"
#include "core/seam_observer.hpp"
#include "core/targets.hpp"

namespace agent::core {

class tunnelStats {
 public:
  tunnelStats(std::shared_ptr<tunnelMetrics> metrics, std::shared_ptr<const targetTable> targets)
      : metrics_(std::move(metrics)), targets_(std::move(targets)) {}

  void request(const std::string& t) const {
    if (counts(t)) metrics_->request(t);
  }
  void addIn(const std::string& t, std::int64_t n) const {
    if (counts(t)) metrics_->addIn(t, n);
  }
  void addOut(const std::string& t, std::int64_t n) const {
    if (counts(t)) metrics_->addOut(t, n);
  }
  void addError(const std::string& t) const {
    if (counts(t)) metrics_->addError(t);
  }
  void observe(const std::string& t, base::Duration latency) const {
    if (counts(t)) metrics_->observe(t, latency);
  }
  bool counts(const std::string& t) const { return !t.empty() && targets_->known(t); }

 private:
  std::shared_ptr<tunnelMetrics> metrics_;
  std::shared_ptr<const targetTable> targets_;
};

}  // namespace agent::core
