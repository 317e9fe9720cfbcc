#include "app/telemetry_sample.hpp"

namespace desktop {

TelemetrySample telemetrySample(const protocol::Metrics& m, bool percentagesMeasured) {
  TelemetrySample out;
  out.MemoryUsedMB = m.MemoryUsedMB;
  out.MemoryTotalMB = m.MemoryTotalMB;
  if (percentagesMeasured) {
    out.CPUPercent = m.CPUPercent;
    out.MemoryPercent = m.MemoryPercent;
    out.DiskPercent = m.DiskPercent;
  }
  return out;
}

}  // namespace desktop
