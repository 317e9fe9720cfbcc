#pragma once
// The clock and the tunables of the direct paths.
//
// One reading serves two purposes: durations and timers run on the monotonic
// time, so that a jump of the wall clock cannot kill a path or stall a retry,
// while the discovery packets carry Unix seconds, which the receiver compares
// with its own wall clock (a monotonic time alone means nothing to a peer).
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "base/duration.hpp"
#include "base/time.hpp"

namespace wgnet {

struct ClockReading {
  base::Time wall;
  std::chrono::steady_clock::time_point mono;
};

// Tests inject their own; empty means the system's clocks.
using PathClock = std::function<ClockReading()>;

// The wall reading is UTC: only its Unix seconds are used, and the local
// offset would cost a time zone lookup per reading.
inline ClockReading readClock(const PathClock& clock) {
  if (clock) return clock();
  return {base::Time::nowUTC(), std::chrono::steady_clock::now()};
}

// The monotonic part alone, for the per-packet paths (route, lookupSrc).
inline std::chrono::steady_clock::time_point readMono(const PathClock& clock) {
  if (clock) return clock().mono;
  return std::chrono::steady_clock::now();
}

struct pathTimings {
  // Least gap between two probe passes inside a window, and the window.
  base::Duration probeInterval = std::chrono::milliseconds(900);
  base::Duration probeWindow = std::chrono::seconds(12);
  // A path whose last pong is this old gets keepalive pings, at most one per
  // keepaliveGap; one older than directTimeout is dead.
  base::Duration keepaliveIdle = std::chrono::seconds(25);
  base::Duration directTimeout = std::chrono::seconds(30);
  base::Duration keepaliveGap = std::chrono::seconds(3);
  // Waits before the service is asked again after a failed window: doubled
  // from retryBase up to retryMax.
  base::Duration retryBase = std::chrono::seconds(30);
  base::Duration retryMax = std::chrono::seconds(300);
  // An unanswered ping, and a verified source that sent nothing, are
  // forgotten after these.
  base::Duration probeTTL = std::chrono::seconds(10);
  base::Duration verifiedTTL = std::chrono::seconds(120);
};

// The node's direct paths: the path manager's tunables and its loops.
struct DirectTimings {
  pathTimings path;
  base::Duration step = std::chrono::milliseconds(500);            // how often the path manager's timers run
  base::Duration endpointEvery = std::chrono::seconds(30);         // between two gatherings of the endpoints
  base::Duration statusDebounce = std::chrono::milliseconds(300);  // path changes gathered into one report
  base::Duration sendLimit = std::chrono::seconds(10);             // each message to the service
};

// One of the timings by its field's name ("directTimeout", "step", ...), for
// the test programs that set them from text; null for an unknown name.
inline base::Duration* DirectTimingByName(DirectTimings& t, std::string_view name) {
  auto& p = t.path;
  const std::pair<std::string_view, base::Duration*> fields[] = {
      {"probeInterval", &p.probeInterval}, {"probeWindow", &p.probeWindow},
      {"keepaliveIdle", &p.keepaliveIdle}, {"directTimeout", &p.directTimeout},
      {"keepaliveGap", &p.keepaliveGap},   {"retryBase", &p.retryBase},
      {"retryMax", &p.retryMax},           {"probeTTL", &p.probeTTL},
      {"verifiedTTL", &p.verifiedTTL},     {"step", &t.step},
      {"endpointEvery", &t.endpointEvery}, {"statusDebounce", &t.statusDebounce},
      {"sendLimit", &t.sendLimit},
  };
  for (const auto& [n, field] : fields) {
    if (n == name) return field;
  }
  return nullptr;
}

}  // namespace wgnet
