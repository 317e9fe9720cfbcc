#include "metrics/metrics.hpp"

#include <malloc.h>

namespace metrics {

namespace {
constexpr std::uint64_t kMiB = 1u << 20;
}

std::unique_ptr<protocol::Metrics> fallbackCollector::Collect() {
  const struct mallinfo2 mi = mallinfo2();
  auto m = std::make_unique<protocol::Metrics>();
  // Bytes held by live allocations, and everything the allocator took from the
  // system (its arenas plus the blocks it mapped directly).
  m->MemoryUsedMB = (mi.uordblks + mi.hblkhd) / kMiB;
  m->MemoryTotalMB = (mi.arena + mi.hblkhd) / kMiB;
  return m;
}

Collector& Default() {
  static fallbackCollector collector;
  return collector;
}

std::unique_ptr<protocol::Metrics> Collect() { return Default().Collect(); }

}  // namespace metrics
