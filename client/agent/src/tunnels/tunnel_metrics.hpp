#pragma once
// Per-tunnel counters, which the local status record (Agent::StatusInfo)
// reads beside what the agent records about itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.hpp"

namespace agent::tunnels {

// Per-tunnel counters (requests, bytes, errors) and the last 512 request
// latencies, fed by every tunnel kind. An empty tunnel id is a no-op. An
// entry lives until the tunnel leaves the configuration (retain); the table
// holds at most maxTunnels entries, and a tunnel beyond them is not counted.
class tunnelMetrics {
 public:
  static constexpr std::size_t latencyRing = 512;
  static constexpr std::size_t maxTunnels = 1024;

  struct counters {
    std::int64_t requests = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t errors = 0;
    double p50 = 0;  // ms
    double p95 = 0;  // ms
  };
  void request(const std::string& tunnelID);
  void addIn(const std::string& tunnelID, std::int64_t n);
  void addOut(const std::string& tunnelID, std::int64_t n);
  void addError(const std::string& tunnelID);
  void observe(const std::string& tunnelID, base::Duration latency);
  // All zero for a tunnel never seen.
  counters snapshot(const std::string& tunnelID) const;
  // Forgets every tunnel not in the list.
  void retain(const std::vector<std::string>& tunnelIDs);

 private:
  struct tunnelStat {
    std::int64_t requests = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t errors = 0;
    std::array<double, latencyRing> lat{};
    std::size_t latN = 0;
    std::size_t latPos = 0;
  };
  // The tunnel's entry, made when there is room; under mu_.
  tunnelStat* entry(const std::string& tunnelID);
  mutable std::mutex mu_;
  std::map<std::string, tunnelStat> stats_;
};

}  // namespace agent::tunnels
