#pragma once
// Messages of the link itself: the hello handshake, keep-alive answers,
// pushed configuration, the service's goodbye and address updates.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "protocol/deploy_node.hpp"
#include "protocol/message_type.hpp"
#include "protocol/metrics.hpp"
#include "protocol/settings.hpp"

namespace protocol {

// A shell found on the computer; `ID` is what "terminal_open" names.
struct ShellInfo {
  std::string ID;
  std::string Name;
  std::string Path;
};
QN_JSON(ShellInfo, (ID, "id"), (Name, "name"), (Path, "path"))

// A server node the service suggests for later connections.
struct NodeHint {
  std::string NodeID;
  std::string Address;
  std::string Region;
  std::int64_t Priority = 0;
  bool Healthy = false;
};
QN_JSON(NodeHint,
        (NodeID, "node_id"),
        (Address, "address"),
        (Region, "region,omitempty"),
        (Priority, "priority,omitempty"),
        (Healthy, "healthy"))

// One tunnel of this client: its public host names and the local target.
struct TunnelSpec {
  std::string ID;
  std::vector<std::string> Hostnames;
  std::string Target;
};
QN_JSON(TunnelSpec, (ID, "id"), (Hostnames, "hostnames"), (Target, "target"))

// "hello": the agent's first message on every link.
struct Hello {
  MessageType Type;
  std::string ClientVersion;
  std::string Platform;
  std::string ProtocolVersion;
  std::string AppKind;
  std::vector<std::string> Features;
  std::string RequestedTarget;
  std::int64_t RequestedTTLSec = 0;
  bool IsService = false;
  std::string Hostname;
  std::vector<std::string> IPs;
  std::optional<protocol::Metrics> Metrics;  // absent when no sample could be taken
  std::string PrevNode;
  std::vector<ShellInfo> Shells;
  std::string DefaultShell;
  std::optional<DeployNodeInfo> DeployNode;  // absent without a usable app engine
};
QN_JSON(Hello,
        (Type, "type"),
        (ClientVersion, "client_version"),
        (Platform, "platform"),
        (ProtocolVersion, "protocol_version,omitempty"),
        (AppKind, "app_kind,omitempty"),
        (Features, "features,omitempty"),
        (RequestedTarget, "requested_target,omitempty"),
        (RequestedTTLSec, "requested_ttl_sec,omitempty"),
        (IsService, "is_service,omitempty"),
        (Hostname, "hostname,omitempty"),
        (IPs, "ips,omitempty"),
        (Metrics, "metrics,omitempty"),
        (PrevNode, "prev_node,omitempty"),
        (Shells, "shells,omitempty"),
        (DefaultShell, "default_shell,omitempty"),
        (DeployNode, "deploy_node,omitempty"))

// "hello_ack": the service's answer to "hello".
struct HelloAck {
  MessageType Type;
  std::string ClientID;
  std::string SessionID;
  std::int64_t HeartbeatIntervalS = 0;
  std::vector<TunnelSpec> Tunnels;
  std::vector<std::string> Features;
  std::string DeviceChallenge;
  std::optional<AgentSettings> Settings;  // absent: settings stay as they are
  std::string NodeID;
  std::string AssignedNode;
  std::vector<NodeHint> Nodes;
};
QN_JSON(HelloAck,
        (Type, "type"),
        (ClientID, "client_id"),
        (SessionID, "session_id"),
        (HeartbeatIntervalS, "heartbeat_interval_s"),
        (Tunnels, "tunnels"),
        (Features, "features,omitempty"),
        (DeviceChallenge, "device_challenge,omitempty"),
        (Settings, "settings,omitempty"),
        (NodeID, "node_id,omitempty"),
        (AssignedNode, "assigned_node,omitempty"),
        (Nodes, "nodes,omitempty"))

// "bye": the service ends the link. `Code` "auth_revoked" and "replaced"
// steer the reconnect loop.
struct Bye {
  MessageType Type;
  std::string Reason;
  std::string Code;
};
QN_JSON(Bye, (Type, "type"), (Reason, "reason,omitempty"), (Code, "code,omitempty"))

// "pong": the answer to the service's "ping".
struct Pong {
  MessageType Type;
  base::Time TS;
  std::optional<protocol::Metrics> Metrics;
};
QN_JSON(Pong, (Type, "type"), (TS, "ts"), (Metrics, "metrics,omitempty"))

// "config_update": a new tunnel list and, optionally, new settings.
struct ConfigUpdate {
  MessageType Type;
  std::vector<TunnelSpec> Tunnels;
  std::optional<AgentSettings> Settings;
};
QN_JSON(ConfigUpdate, (Type, "type"), (Tunnels, "tunnels"), (Settings, "settings,omitempty"))

// "device_update": the computer's host name or addresses changed.
struct DeviceUpdate {
  MessageType Type;
  std::string Hostname;
  std::vector<std::string> IPs;
};
QN_JSON(DeviceUpdate, (Type, "type"), (Hostname, "hostname,omitempty"), (IPs, "ips,omitempty"))

}  // namespace protocol
