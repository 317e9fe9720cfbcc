#pragma once
// The records that App hands to the web interface, with their JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "localctl/status_records.hpp"
#include "localctl/tunnel_info.hpp"

namespace desktop {

// Request figures of the embedded agent since the last reset.
struct TrafficSnapshot {
  std::int64_t Requests = 0;
  std::int64_t Errors = 0;  // answers of status 500 and above
  std::int64_t P50Ms = 0;
  std::int64_t P95Ms = 0;
  bool operator==(const TrafficSnapshot&) const = default;
};
QN_JSON(TrafficSnapshot, (Requests, "requests"), (Errors, "errors"), (P50Ms, "p50_ms"), (P95Ms, "p95_ms"))

// One proxied request as the interface's request log shows it.
struct RequestLogEntry {
  std::string Ts;    // local RFC 3339 with the offset, whole seconds
  std::string Time;  // local "HH:MM:SS"
  std::string Method;
  std::string Path;
  std::int64_t Status = 0;
  std::int64_t DurationMs = 0;  // whole milliseconds, truncated
};
QN_JSON(RequestLogEntry, (Ts, "ts"), (Time, "time"), (Method, "method"), (Path, "path"), (Status, "status"),
        (DurationMs, "duration_ms"))

// Whether the deployment switch and the running agent agree, and optionally
// whether a container engine answers.
struct DeployState {
  bool Enabled = false;
  bool Running = false;
  bool Pending = false;  // the running agent's switch differs from what the settings ask for
  bool Secure = false;
  bool Service = false;  // another agent holds the link (and no takeover)
  std::int64_t Sessions = 0;
  bool ViaService = false;
  std::string Docker;  // "" when not probed; else "ok", "off", "denied" or "error"
  std::string Detail;
  bool operator==(const DeployState&) const = default;
};
QN_JSON(DeployState, (Enabled, "enabled"), (Running, "running"), (Pending, "pending"), (Secure, "secure"),
        (Service, "service"), (Sessions, "sessions"), (ViaService, "via_service,omitempty"), (Docker, "docker"),
        (Detail, "detail,omitempty"))

// A recent disconnection and a tunnel of the agent found, as its control
// socket reports them.
using svcDisconnect = localctl::DisconnectInfo;
using svcTunnel = localctl::TunnelInfo;

// A command-line agent or system service found on this computer.
struct ServiceState {
  bool Found = false;
  bool Service = false;
  std::int64_t PID = 0;
  std::string Version;
  bool Connected = false;
  std::string State;
  std::string LastError;
  std::string Server;
  std::string StartedAt;
  std::int64_t Reconnects = 0;
  std::vector<svcDisconnect> Disconnects;
  std::vector<svcTunnel> Tunnels;
  bool TunActive = false;
  bool Takeover = false;
  std::string Err;
  bool Denied = false;
  bool TerminalCap = false;
  bool ScreenCap = false;
  bool DeployOn = false;
  bool operator==(const ServiceState&) const = default;
};
QN_JSON(ServiceState, (Found, "found"), (Service, "service"), (PID, "pid,omitempty"), (Version, "version,omitempty"),
        (Connected, "connected"), (State, "state,omitempty"), (LastError, "last_error,omitempty"),
        (Server, "server,omitempty"), (StartedAt, "started_at,omitempty"), (Reconnects, "reconnects,omitempty"),
        (Disconnects, "disconnects,omitempty"), (Tunnels, "tunnels,omitempty"), (TunActive, "tun_active"),
        (Takeover, "takeover"), (Err, "err,omitempty"), (Denied, "denied,omitempty"), (TerminalCap, "terminal_cap"),
        (ScreenCap, "screen_cap"), (DeployOn, "deploy_on"))

struct NetTunPeer {
  std::string Name, IP;
  bool Online = false;
  std::string Path;
  std::int64_t RttMs = 0;
};
QN_JSON(NetTunPeer, (Name, "name"), (IP, "ip"), (Online, "online"), (Path, "path"), (RttMs, "rtt_ms,omitempty"))

// The network page's view of the full network layer.
struct NetTunView {
  bool OK = false;
  std::string Error, Hint;
  bool ServiceFound = false, NeedService = false, NeedElevation = false, CanInstall = false, CanElevate = false;
  bool Active = false;
  std::string Interface, Name, IP, Pool, Resolver;
  std::int64_t MTU = 0;
  bool DNSOK = false;
  std::string DNSMethod, DNSNote;
  std::int64_t DroppedIn = 0, DroppedOut = 0;
  bool ServerTun = false, Connected = false, Embedded = false;
  std::string Reason;
  std::vector<NetTunPeer> Peers;  // always a list
  // Set when this app's own connection has no private network to switch, as
  // the shares page's reason says it: "connect", "preparing" or "nonet".
  // `Reason` then keeps the agent's own text.
  std::string ReasonCode;
};
QN_JSON(NetTunView, (OK, "ok"), (Error, "error,omitempty"), (Hint, "hint,omitempty"), (ServiceFound, "service_found"),
        (NeedService, "need_service"), (NeedElevation, "need_elevation"), (CanInstall, "can_install"),
        (CanElevate, "can_elevate"), (Active, "active"), (Interface, "interface,omitempty"), (Name, "name,omitempty"),
        (IP, "ip,omitempty"), (Pool, "pool,omitempty"), (Resolver, "resolver,omitempty"), (MTU, "mtu,omitempty"),
        (DNSOK, "dns_ok"), (DNSMethod, "dns_method,omitempty"), (DNSNote, "dns_note,omitempty"),
        (DroppedIn, "dropped_in"), (DroppedOut, "dropped_out"), (ServerTun, "server_tun"), (Connected, "connected"),
        (Embedded, "embedded"), (Reason, "reason,omitempty"), (Peers, "peers"),
        (ReasonCode, "reason_code,omitempty"))

struct NetTunActionResult {
  bool OK = false;
  std::string Message, Error;
  bool operator==(const NetTunActionResult&) const = default;
};
QN_JSON(NetTunActionResult, (OK, "ok"), (Message, "message,omitempty"), (Error, "error,omitempty"))

struct NetShareRow {
  std::string ID, Name;
  std::int64_t Port = 0;
  std::string Proto;
  std::vector<std::string> To;
  std::int64_t Peers = 0;
  std::int64_t ExpiresUnix = 0;
  std::string Life, Path;
};
QN_JSON(NetShareRow, (ID, "id"), (Name, "name"), (Port, "port"), (Proto, "proto"), (To, "to,omitempty"),
        (Peers, "peers"), (ExpiresUnix, "expires_unix,omitempty"), (Life, "life,omitempty"), (Path, "path,omitempty"))

struct NetAccessRow {
  std::string ID, Name, Owner;
  std::int64_t Port = 0;
  std::string Proto;
  std::int64_t ExpiresUnix = 0;
  bool Online = false;
  std::string Path;
  std::int64_t RttMs = 0;
  std::vector<std::string> Bound;
};
QN_JSON(NetAccessRow, (ID, "id"), (Name, "name"), (Owner, "owner"), (Port, "port"), (Proto, "proto"),
        (ExpiresUnix, "expires_unix,omitempty"), (Online, "online"), (Path, "path,omitempty"),
        (RttMs, "rtt_ms,omitempty"), (Bound, "bound,omitempty"))

struct NetBindRow {
  std::string Target, Local, Error;
};
QN_JSON(NetBindRow, (Target, "target"), (Local, "local"), (Error, "error,omitempty"))

// The shares page.
struct NetShareView {
  bool OK = false;
  std::string Mode, Reason, Detail;
  bool CanList = false, PersistForced = false, NeedElevation = false, CanElevate = false;
  std::vector<NetShareRow> Shares;  // always lists, empty ones included
  std::vector<NetAccessRow> Access;
  std::vector<NetBindRow> Binds;
  std::vector<std::string> Devices;
  std::vector<std::string> Warn;
};
QN_JSON(NetShareView, (OK, "ok"), (Mode, "mode"), (Reason, "reason,omitempty"), (Detail, "detail,omitempty"),
        (CanList, "can_list"), (PersistForced, "persist_forced"), (NeedElevation, "need_elevation"),
        (CanElevate, "can_elevate"), (Shares, "shares"), (Access, "access"), (Binds, "binds"), (Devices, "devices"),
        (Warn, "warn,omitempty"))

// The share form as the interface fills it.
struct NetShareRequest {
  std::int64_t Port = 0;
  std::string Proto, Name, To, Expires;
  bool Persist = false;
};
QN_JSON(NetShareRequest, (Port, "port"), (Proto, "proto"), (Name, "name"), (To, "to"), (Expires, "expires"),
        (Persist, "persist"))

struct NetShareResult {
  bool OK = false;
  std::string Error;
  std::optional<NetShareRow> Share;
  std::string Local;
};
QN_JSON(NetShareResult, (OK, "ok"), (Error, "error,omitempty"), (Share, "share,omitempty"), (Local, "local,omitempty"))

struct UpdateInfo {
  std::string Current, Latest;
  bool Available = false, CanApply = false;
  std::string NotesURL, Error;
  bool operator==(const UpdateInfo&) const = default;
};
QN_JSON(UpdateInfo, (Current, "current"), (Latest, "latest"), (Available, "available"), (CanApply, "can_apply"),
        (NotesURL, "notes_url,omitempty"), (Error, "error,omitempty"))

struct InstallInfo {
  bool Windows = false, Installed = false, Portable = false, Legacy = false;
  std::string Dir, HandoffErr;
  bool operator==(const InstallInfo&) const = default;
};
QN_JSON(InstallInfo, (Windows, "windows"), (Installed, "installed"), (Portable, "portable"), (Legacy, "legacy"),
        (Dir, "dir,omitempty"), (HandoffErr, "handoff_err,omitempty"))

}  // namespace desktop
