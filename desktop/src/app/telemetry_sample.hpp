#pragma once
// The "telemetry" event's record: the host load sample as the window shows
// it. The link's sample writes a percentage its source cannot measure as 0;
// here such a percentage is left out, so the page shows it as not measured
// instead of as a reading of 0 %.
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "protocol/metrics.hpp"

namespace desktop {

struct TelemetrySample {
  std::optional<double> CPUPercent;
  std::optional<double> MemoryPercent;
  std::uint64_t MemoryUsedMB = 0;
  std::uint64_t MemoryTotalMB = 0;
  std::optional<double> DiskPercent;
};
QN_JSON(TelemetrySample,
        (CPUPercent, "cpu_percent,omitempty"),
        (MemoryPercent, "memory_percent,omitempty"),
        (MemoryUsedMB, "memory_used_mb,omitempty"),
        (MemoryTotalMB, "memory_total_mb,omitempty"),
        (DiskPercent, "disk_percent,omitempty"))

// `percentagesMeasured`: whether the sample's source measures them at all.
TelemetrySample telemetrySample(const protocol::Metrics& m, bool percentagesMeasured);

}  // namespace desktop
