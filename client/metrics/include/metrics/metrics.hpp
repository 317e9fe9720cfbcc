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
  // Whether the percentages of the samples are readings; a source that cannot
  // measure them reports 0, which a display must not show as a reading.
  virtual bool MeasuresPercentages() const { return true; }
};

// Reports the process's own heap figures and zero for the percentages.
class fallbackCollector final : public Collector {
 public:
  std::unique_ptr<protocol::Metrics> Collect() override;
  bool MeasuresPercentages() const override { return false; }
};

// Chosen on the first call, the same ever after.
Collector& Default();

// Collect of Default.
std::unique_ptr<protocol::Metrics> Collect();

}  // namespace metrics
