#include "connection/traffic_stats.hpp"

#include <algorithm>
#include <chrono>

namespace desktop {

void TrafficStats::add(int status, base::Duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::lock_guard lock(mu_);
  ++requests_;
  if (status >= 500) ++errors_;
  durs_[static_cast<std::size_t>(pos_)] = ms;
  pos_ = (pos_ + 1) % kRing;
  n_ = std::min(n_ + 1, kRing);
  dirty_ = true;
}

void TrafficStats::reset() {
  std::lock_guard lock(mu_);
  requests_ = errors_ = 0;
  n_ = pos_ = 0;
  dirty_ = true;
}

std::pair<TrafficSnapshot, bool> TrafficStats::snapshot() {
  std::array<std::int64_t, kRing> sorted;
  TrafficSnapshot snap;
  bool changed = false;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    changed = dirty_;
    dirty_ = false;
    n = n_;
    std::copy_n(durs_.begin(), n, sorted.begin());
    snap.Requests = requests_;
    snap.Errors = errors_;
  }
  if (n > 0) {
    std::sort(sorted.begin(), sorted.begin() + n);
    snap.P50Ms = sorted[static_cast<std::size_t>(0.5 * (n - 1))];
    snap.P95Ms = sorted[static_cast<std::size_t>(0.95 * (n - 1))];
  }
  return {snap, changed};
}

}  // namespace desktop
