#pragma once
// UDP datagrams the agent had to drop, per tunnel, until the next
// "udp_agent_stats" report takes them. One counter per client session.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "session/session_sender.hpp"

namespace agent::tunnels {

class udpDropCounter {
 public:
  // Tunnels counted between two reports; drops of further tunnels are not counted.
  static constexpr std::size_t maxTunnels = 1024;
  // An empty tunnel id or n <= 0 is ignored.
  void add(const std::string& tunnelID, std::int64_t n);
  // The whole map, or none when there is nothing to report.
  std::optional<std::map<std::string, std::int64_t>> take();

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> counts_;
};

// One report; what could not be sent is counted again for the next one.
boost::asio::awaitable<void> flushUDPAgentStats(base::Context ctx, session::fileSink& sink, udpDropCounter& drops);
// A report every `interval` until the context ends; none at the end.
boost::asio::awaitable<void> runUDPAgentStats(base::Context ctx, session::fileSink& sink, udpDropCounter& drops,
                                              base::Duration interval);

}  // namespace agent::tunnels
