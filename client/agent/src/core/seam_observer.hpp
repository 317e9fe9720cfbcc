#pragma once
// What the agent records about itself for status views: start time,
// reconnects, the last disconnects and the current tunnels, which the local
// status record (Agent::StatusInfo) reads beside the tunnels' counters.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "localctl/status_info.hpp"
#include "protocol/link.hpp"

namespace agent::core {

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
