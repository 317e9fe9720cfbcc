#pragma once
// The records of an agent's status as the local control socket reports it:
// its tunnels, disconnects, server nodes, a reload's outcome and the status
// part of a reply. Free of the JSON layer, so that the agent's public header
// can name them; their JSON forms are in tunnel_info.hpp and status_records.hpp.
#include <cstdint>
#include <string>
#include <vector>

namespace localctl {

// One tunnel: where it points and what went through it.
struct TunnelInfo {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Target;
  std::string Protocol;
  std::int64_t Requests = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t Errors = 0;
  double P50Ms = 0;
  double P95Ms = 0;

  bool operator==(const TunnelInfo&) const = default;
};

struct DisconnectInfo {
  std::string At;
  std::string Reason;

  bool operator==(const DisconnectInfo&) const = default;
};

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

// The result of re-reading the agent's configuration.
struct ReloadInfo {
  std::vector<std::string> Changed;  // the settings that changed
  bool Reconnecting = false;

  bool operator==(const ReloadInfo&) const = default;
};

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
