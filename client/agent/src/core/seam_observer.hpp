#pragma once
// What the agent records about itself for status views: start time,
// reconnects, the last disconnects, the current tunnels, and per-tunnel
// counters. The local status record that reads them comes with the local
// control server.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "protocol/link.hpp"

namespace agent::core {

// Per-tunnel counters (requests, bytes, errors) fed by every tunnel kind.
class tunnelMetrics {
 public:
  struct counters {
    std::int64_t requests = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t errors = 0;
  };
  void request(const std::string& tunnelID);
  void addIn(const std::string& tunnelID, std::int64_t n);
  void addOut(const std::string& tunnelID, std::int64_t n);
  void addError(const std::string& tunnelID);
  counters snapshot(const std::string& tunnelID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, counters> stats_;
};

struct disconnectInfo {
  std::string At;  // UTC, RFC 3339 whole seconds
  std::string Reason;
};

class agentObs {
 public:
  void markStarted();
  void onConnected(const std::vector<protocol::TunnelSpec>& tunnels);
  void setTunnels(const std::vector<protocol::TunnelSpec>& tunnels);
  void recordDisconnect(const std::optional<base::Error>& err);

  std::int64_t reconnects() const;
  std::vector<disconnectInfo> disconnects() const;
  std::string lastErr() const;

 private:
  mutable std::mutex mu_;
  base::Time startedAt_;
  std::int64_t reconnects_ = 0;
  bool everConnected_ = false;
  std::vector<disconnectInfo> disconnects_;
  std::string lastErr_;
  std::vector<protocol::TunnelSpec> tunnels_;
};

}  // namespace agent::core
