#pragma once
// What the agent records about itself for status views: start time,
// reconnects, the last disconnects, the current tunnels, and per-tunnel
// counters, which the local status record (Agent::StatusInfo) reads.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "localctl/status_info.hpp"
#include "protocol/link.hpp"

namespace agent::core {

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

class agentObs {
 public:
  void markStarted();
  void onConnected(const std::vector<protocol::TunnelSpec>& tunnels);
  void setTunnels(const std::vector<protocol::TunnelSpec>& tunnels);
  void recordDisconnect(const std::optional<base::Error>& err);

  struct view {
    base::Time startedAt;  // zero before Run
    std::int64_t reconnects;
    const std::vector<localctl::DisconnectInfo>& disconnects;  // oldest first, at most maxDisconnects
    const std::string& lastErr;
    const std::vector<protocol::TunnelSpec>& tunnels;
  };
  // Runs `read` under the observer's lock, so that what it builds from the
  // view is one consistent picture. It may take other locks (metrics, node
  // book, configuration), never the observer's.
  void read(const std::function<void(const view&)>& read) const;

  static constexpr std::size_t maxDisconnects = 10;

 private:
  mutable std::mutex mu_;
  base::Time startedAt_;
  std::int64_t reconnects_ = 0;
  bool everConnected_ = false;
  std::vector<localctl::DisconnectInfo> disconnects_;  // At: UTC, RFC 3339 whole seconds
  std::string lastErr_;
  std::vector<protocol::TunnelSpec> tunnels_;
};

}  // namespace agent::core
