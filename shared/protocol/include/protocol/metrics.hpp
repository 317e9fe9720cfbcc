#pragma once
// A host load sample, carried by "hello" and "pong".
#include <cstdint>

#include "base/json.hpp"

namespace protocol {

struct Metrics {
  double CPUPercent = 0;
  double MemoryPercent = 0;
  std::uint64_t MemoryUsedMB = 0;
  std::uint64_t MemoryTotalMB = 0;
  double DiskPercent = 0;
};
QN_JSON(Metrics,
        (CPUPercent, "cpu_percent"),
        (MemoryPercent, "memory_percent"),
        (MemoryUsedMB, "memory_used_mb,omitempty"),
        (MemoryTotalMB, "memory_total_mb,omitempty"),
        (DiskPercent, "disk_percent,omitempty"))

}  // namespace protocol
