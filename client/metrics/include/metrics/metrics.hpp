#pragma once
// The process-wide source of host load samples.
#include <memory>

#include "protocol/metrics.hpp"

namespace metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  // A new sample on every call; a source may have none (nullptr).
  virtual std::unique_ptr<protocol::Metrics> Collect() = 0;
};

// Reports the process's own heap figures and zero for the percentages.
class fallbackCollector final : public Collector {
 public:
  std::unique_ptr<protocol::Metrics> Collect() override;
};

// Chosen on the first call, the same ever after.
Collector& Default();

// Collect of Default.
std::unique_ptr<protocol::Metrics> Collect();

}  // namespace metrics
