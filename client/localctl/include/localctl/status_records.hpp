#pragma once
// An agent's state as the local control socket reports it: permissions,
// link status, server nodes and the outcome of a configuration reload.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "localctl/caps.hpp"
#include "localctl/tunnel_info.hpp"

namespace localctl {

QN_JSON(Caps, (TerminalCap, "terminal_cap"), (ScreenCap, "screen_cap"), (TerminalEff, "terminal_eff"),
        (ScreenEff, "screen_eff"))

struct DisconnectInfo {
  std::string At;
  std::string Reason;

  bool operator==(const DisconnectInfo&) const = default;
};
QN_JSON(DisconnectInfo, (At, "at"), (Reason, "reason"))

// A server node of the agent's node book.
struct NodeInfo {
  std::string ID;
  std::string Address;
  std::string Region;
  std::int64_t Priority = 0;
  bool Healthy = false;
  bool Current = false;
  double RttMs = 0;

  bool operator==(const NodeInfo&) const = default;
};
QN_JSON(NodeInfo, (ID, "id"), (Address, "address"), (Region, "region,omitempty"), (Priority, "priority"),
        (Healthy, "healthy"), (Current, "current"), (RttMs, "rtt_ms,omitempty"))

// The result of re-reading the agent's configuration.
struct ReloadInfo {
  std::vector<std::string> Changed;  // the settings that changed
  bool Reconnecting = false;

  bool operator==(const ReloadInfo&) const = default;
};
QN_JSON(ReloadInfo, (Changed, "changed"), (Reconnecting, "reconnecting"))

// The status part of a reply, in the order and with the types of the
// reply's own fields (`connected` to `deploy`). The agent fills it when it
// serves the socket; it has no JSON form of its own.
struct StatusInfo {
  bool Connected = false;
  std::string State;
  std::string LastError;
  std::string Server;
  std::string StartedAt;
  std::int64_t Reconnects = 0;
  std::vector<DisconnectInfo> Disconnects;
  std::vector<TunnelInfo> Tunnels;
  bool NodePinned = false;
  std::vector<NodeInfo> Nodes;
  bool Deploy = false;

  bool operator==(const StatusInfo&) const = default;
};

}  // namespace localctl
