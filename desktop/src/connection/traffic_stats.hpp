#pragma once
// Request figures of the embedded agent for the interface: counts since the
// last reset and the 50th and 95th percentile of the last 512 durations.
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/duration.hpp"
#include "desktop/app_records.hpp"

namespace desktop {

class TrafficStats {
 public:
  static constexpr int kRing = 512;

  // One request: an error when the status is 500 or above; the duration in
  // whole milliseconds (truncated) replaces the oldest of the ring when full.
  void add(int status, base::Duration took);
  // Zeros everything and marks the figures changed, so the zeros are sent.
  void reset();
  // The figures and whether they changed since the last snapshot (which
  // clears the mark). The percentiles are the elements at trunc(0.5*(n-1))
  // and trunc(0.95*(n-1)) of the kept durations sorted ascending; 0 without any.
  std::pair<TrafficSnapshot, bool> snapshot();

 private:
  std::mutex mu_;
  std::int64_t requests_ = 0;
  std::int64_t errors_ = 0;
  std::array<std::int64_t, kRing> durs_{};
  int n_ = 0;
  int pos_ = 0;
  bool dirty_ = false;
};

}  // namespace desktop
