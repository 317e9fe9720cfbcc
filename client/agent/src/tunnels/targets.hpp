#pragma once
// Where each tunnel of one link sends its traffic: the targets of the hello
// acknowledgement and of every configuration update, with the agent's default
// local URL for a tunnel that names none.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/link.hpp"
#include "tunnels/qapp_table.hpp"

namespace agent::tunnels {

class targetTable {
 public:
  // `localURL` loses one trailing "/"; `qapp` may be null.
  targetTable(std::string localURL, std::shared_ptr<qappTable> qapp);

  // Replaces the targets; returns the ids whose target changed or vanished
  // (a tunnel that is only new is not listed).
  std::vector<std::string> SetTargets(const std::vector<protocol::TunnelSpec>& specs);
  // The base URL or address of a tunnel's traffic; may be empty.
  std::string targetFor(const std::string& tunnelID) const;
  // Whether the last SetTargets named the tunnel.
  bool known(const std::string& tunnelID) const;

 private:
  const std::string localURL_;
  const std::shared_ptr<qappTable> qapp_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> targets_;
};

}  // namespace agent::tunnels
