#pragma once
// The exchange on the local control socket: one request line out, one reply
// in. Each operation reads only its own fields of the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "localctl/net_records.hpp"
#include "localctl/share_records.hpp"
#include "localctl/status_records.hpp"
#include "localctl/tunnel_info.hpp"

namespace localctl {

// The operations the desktop sends, with the request fields each one sets.
inline constexpr std::string_view OpStatus = "status";
inline constexpr std::string_view OpNetStatus = "net_status";
inline constexpr std::string_view OpNetUp = "net_up";
inline constexpr std::string_view OpNetDown = "net_down";
inline constexpr std::string_view OpShareCreate = "share_create";  // Share
inline constexpr std::string_view OpShareDelete = "share_delete";  // ShareID: a share's id or name
inline constexpr std::string_view OpShareList = "share_list";
inline constexpr std::string_view OpAccessOpen = "access_open";    // Target, Local
inline constexpr std::string_view OpAccessClose = "access_close";  // Local
inline constexpr std::string_view OpNetPaths = "net_paths";

// Built with designated initializers: every field has an initializer of its own.
struct Request {
  std::string Op{};
  std::optional<bool> Terminal{};  // no operation of the desktop sets these two
  std::optional<bool> Screen{};
  std::optional<ShareSpec> Share{};
  std::string ShareID{};
  std::string Target{};
  std::string Local{};

  bool operator==(const Request&) const = default;
};
QN_JSON(Request, (Op, "op"), (Terminal, "terminal,omitempty"), (Screen, "screen,omitempty"), (Share, "share,omitempty"),
        (ShareID, "share_id,omitempty"), (Target, "target,omitempty"), (Local, "local,omitempty"))

struct Response {
  bool Ok = false;
  std::string Error;
  localctl::Caps Caps;
  bool Service = false;  // the answering process is the system service
  std::int64_t PID = 0;
  std::string Version;
  std::vector<ShareInfo> Shares;
  std::string Local;  // a bound local address
  std::vector<PathInfo> Paths;
  std::optional<TunInfo> Tun;
  std::string File;
  // The status part (see StatusInfo).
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
  bool Deploy = false;  // app deployment is on in the answering agent
  std::string Code;     // "denied" marks a refusal of this user
  std::optional<ReloadInfo> Reload;

  bool operator==(const Response&) const = default;
};
QN_JSON(Response, (Ok, "ok"), (Error, "error,omitempty"), (Caps, "caps"), (Service, "service,omitempty"),
        (PID, "pid,omitempty"), (Version, "version,omitempty"), (Shares, "shares,omitempty"),
        (Local, "local,omitempty"), (Paths, "paths,omitempty"), (Tun, "tun,omitempty"), (File, "file,omitempty"),
        (Connected, "connected"), (State, "state"), (LastError, "last_error"), (Server, "server"),
        (StartedAt, "started_at"), (Reconnects, "reconnects"), (Disconnects, "disconnects"), (Tunnels, "tunnels"),
        (NodePinned, "node_pinned,omitempty"), (Nodes, "nodes,omitempty"), (Deploy, "deploy,omitempty"),
        (Code, "code,omitempty"), (Reload, "reload,omitempty"))

}  // namespace localctl
