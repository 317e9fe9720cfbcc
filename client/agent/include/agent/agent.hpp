#pragma once
// The agent: one authenticated link to the service, kept up with back-off,
// serving tunnels and remote sessions until the host cancels its context.
//
//   agent::Options o;
//   o.ServerAddr = "tunnel.example:443"; o.Token = token; o.Log = logger;
//   o.OnStatus = [](const agent::Status& s) { ... };
//   agent::Agent a(std::move(o));
//   auto result = a.Run(ctx);   // blocks; runs the agent's I/O in this thread
//
// Everything but Run may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/timings.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "localctl/caps.hpp"
#include "localctl/net_controller.hpp"
#include "localctl/share_info.hpp"
#include "localctl/status_info.hpp"

namespace localctl {
struct TunInfo;   // localctl/net_records.hpp
struct PathInfo;  // localctl/net_records.hpp
}  // namespace localctl
namespace protocol {
struct NetShareIn;  // protocol/net_share.hpp
}
namespace netstack {
class Stack;  // agent/net_testing.hpp
}

namespace agent {

struct NetTraffic;  // agent/net_testing.hpp

// Status states.
inline constexpr std::string_view StateConnecting = "connecting";
inline constexpr std::string_view StateConnected = "connected";
inline constexpr std::string_view StateReconnecting = "reconnecting";
inline constexpr std::string_view StateStopped = "stopped";
inline constexpr std::string_view StateFatal = "fatal";

// A tunnel of the connection as the host shows it.
struct Tunnel {
  std::vector<std::string> Hostnames;
  std::string Target;
  bool operator==(const Tunnel&) const = default;
};

// What the host sees of the agent; passed to OnStatus on every change. Its
// JSON form (agent/status_json.hpp) uses the keys of the host's interface.
struct Status {
  std::string State;
  std::string Message;
  std::string ClientID;
  std::vector<Tunnel> Tunnels;
  base::Time Since;  // when it was emitted, local time
  std::int64_t TerminalActive = 0;
  std::int64_t ScreenActive = 0;
};

// Local ceilings and effective permissions of remote terminal and screen;
// the local control socket reports the same record.
using Caps = localctl::Caps;

// Named errors of the reconnect loop (compare with base::Error::is).
extern const base::Error errDeviceKeyInUse;       // "cihaz anahtari baska bir istemcide bagli (409)"
extern const base::Error errRateLimited;          // "sunucu deneme siniri (429)"
extern const base::Error errServerClosedCleanly;  // "sunucu baglantiyi duzgun kapatti (yeniden basliyor olabilir)"
extern const base::Error errSessionReplaced;      // "oturum baska bir baglantiyla degistirildi"

// The private-network operations while the connection has no network node:
// "bu istemcide Quarno Net etkin degil". Compare with base::Error::is.
extern const base::Error ErrNetUnavailable;

// An end that makes further attempts pointless. As a base::Error its text is
// Msg and its cause is Cause; `find` looks for one anywhere in a cause chain.
struct FatalError {
  std::string Msg;
  std::optional<base::Error> Cause;

  base::Error toError() const;
  static std::optional<FatalError> find(const base::Error& err);
  static bool in(const base::Error& err);
};

using RequestCallback =
    std::function<void(const std::string& method, const std::string& path, int status, base::Duration took)>;

// One server node as the node book ranks it (NodeStatus): the record the
// local control socket reports, Current marking the last successful
// connection's address and RttMs 0 for an unmeasured node.
using NodeView = localctl::NodeInfo;
struct NodeStatusView {
  std::string current;          // address of the last successful connection
  bool pinned = false;          // no node book: the host pinned the server address
  std::vector<NodeView> nodes;  // in ranking order; empty while the service sent no hints
};

// A share the agent offers on the private network once its node is ready.
using NetShareSpec = localctl::ShareSpec;
using NetGrantee = localctl::Grantee;

// An access listener the agent opens once its node is ready: the local
// address `Local` reaches the share `Target` ("name" or "name:port").
struct NetAccessSpec {
  std::string Target;
  std::string Local;
};

// How the system-wide network layer (TUN mode) is set up.
struct TUNOptions {
  std::string Name;          // interface name; empty: "quarno0"
  bool DenyInbound = false;  // refuse inbound connections that are not replies
};

struct Options {
  // ServerAddr and Token may be replaced by Reload while the agent runs
  // (unless ServerExplicit or TokenExplicit says the host's value wins).
  std::string ServerAddr;            // "host:port"
  std::vector<std::string> Servers;  // further seeds of node selection
  bool ServerPinned = false;         // always dial ServerAddr; no node book
  std::string NodeCachePath;         // file of the node cache; empty: none
  std::string Token;
  std::string LocalURL;
  bool Insecure = false;  // plain "ws" link, no TLS
  std::string CACertPath;
  base::Logger Log = base::Logger::discard();
  bool NoTerminal = false;
  // Start zsh or bash without the managed profile.
  bool TerminalPlainZsh = false;
  bool TerminalPlainBash = false;
  bool NoScreen = false;
  bool EnableDeploy = false;
  bool NoClipboard = false;
  bool NoFileTransfer = false;
  std::string FileDir;
  std::int64_t FileMaxSize = 0;
  bool IsService = false;
  std::string AppKind;
  std::string Version;
  bool NoAutoUpdate = false;
  std::shared_ptr<base::LevelVar> LogLevel;
  std::function<void(base::Context)> OnReady;
  bool NoNet = false;
  bool NoP2P = false;
  bool NoTUN = false;
  bool TUNDenyInbound = false;
  agent::TUNOptions TUNOptions{};
  // The private-network key; empty: "quarno/wg.key" in the user's
  // configuration folder, or a key for one connection when there is none.
  std::string NetKeyPath;
  base::Duration NetALogInterval{};
  std::vector<NetShareSpec> NetShares;
  std::vector<NetAccessSpec> NetAccess;
  // The node's progress as short lines ("quarno net hazir: ..."); may be unset.
  std::function<void(const std::string&)> OnNetEvent;
  bool NoPosture = false;
  std::string RequestedTarget;
  std::int64_t RequestedTTLSec = 0;
  std::string OriginProtocol;
  // The configuration file Reload reads (empty: the system file for a
  // service, else the usual lookup).
  std::string ConfigPath;
  bool ServerExplicit = false;
  bool TokenExplicit = false;
  // Every status, in the order stored, one call at a time and with no lock of
  // the agent held: it may call back into the Agent or cancel Run's context.
  std::function<void(const Status&)> OnStatus;
  RequestCallback OnRequest;

  Timings timings{};
};

struct UpdateTestHooks;  // agent/update_testing.hpp

class Agent : public localctl::NetController {
 public:
  explicit Agent(Options options);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Blocks until `ctx` is cancelled (then "stopped" and success) or a fatal
  // end ("fatal" and an error for which FatalError::find succeeds). Once per Agent.
  base::Result<void> Run(base::Context ctx);

  // The snapshot of ceilings and permissions; all false before Run.
  agent::Caps Caps() const;
  // New local ceilings (absent = unchanged); closes the sessions of a revoked
  // permission. Before Run: changes nothing, all false.
  agent::Caps SetCaps(std::optional<bool> terminal, std::optional<bool> screen);
  // Closes every remote terminal and screen session of the current connection.
  void CloseSessions();
  // An update check asked for by a local command: no wait for open sessions
  // and no restart. Fails with the check's failure; succeeds when up to
  // date, updated, or when there was nothing to do (another check running,
  // say). The result text ("upd.uptodate" or "upd.updated") is printed
  // with a line feed on standard output.
  base::Result<void> CheckUpdateNow(base::Context ctx);
  // The same without printing; the result text, or empty.
  base::Result<std::string> CheckUpdateQuiet(base::Context ctx);

  // The last emitted status.
  Status LastStatus() const;

  // The local status record: the last status ("idle" before any), the
  // observer's counts and disconnects, the tunnels with their counters and
  // the server nodes. While connected, Server is the node's address.
  localctl::StatusInfo StatusInfo() const;
  // The node book's view; pinned when there is none.
  NodeStatusView NodeStatus() const;
  // Re-reads the configuration file and applies its permission switches,
  // server address and token; a changed address or token renews the link.
  // Fails before Run ("ajan henuz hazir degil") and when the file cannot be
  // read ("ayar dosyasi okunamadi: ..."), changing nothing.
  base::Result<localctl::ReloadInfo> Reload(base::Context ctx);

  // The system-wide network layer (TUN mode); callers bound them with `ctx`.
  // TUN mode is allowed unless NoNet or NoTUN is set.
  bool tunSupported() const;
  // Refuses at once when TUN mode is not allowed; sets the wish on success.
  // NetUp and NetDown block their caller until the switch ends; they refuse
  // the agent's own loop thread, whose work the switch waits for.
  base::Result<localctl::TunInfo> NetUp(base::Context ctx);
  // Clears the wish first, whatever follows.
  base::Result<localctl::TunInfo> NetDown(base::Context ctx);
  // Never fails; without a network node it gives the wish and the reason.
  localctl::TunInfo NetTunStatus() const;

  // Private-network shares and local access (localctl::NetController). Each
  // fails with ErrNetUnavailable while the connection has no network node,
  // but AccessClose, which closes a listener that AccessOpen opened
  // ("bu adreste IPC ile acilmis erisim dinleyicisi yok: " + address when
  // there is none).
  boost::asio::awaitable<base::Result<void>> AccessClose(std::string local) override;
  boost::asio::awaitable<base::Result<std::string>> AccessOpen(base::Context ctx, std::string target,
                                                               std::string local) override;
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareCreate(base::Context ctx,
                                                                        localctl::ShareSpec spec) override;
  boost::asio::awaitable<base::Result<localctl::ShareInfo>> ShareDelete(base::Context ctx,
                                                                        std::string idOrName) override;
  boost::asio::awaitable<base::Result<std::vector<localctl::ShareInfo>>> ShareList() override;
  // The shares other devices offer to this one, the peers and their paths,
  // and the wait for the node to be ready (bounded by `ctx`).
  base::Result<std::vector<protocol::NetShareIn>> NetSharesIn() const;
  base::Result<std::vector<localctl::PathInfo>> NetPaths() const;
  boost::asio::awaitable<base::Result<void>> NetWaitReady(base::Context ctx);

  struct Impl;

 private:
  bool onIOThread() const;
  friend void SetUpdateTestHooks(Agent& agent, UpdateTestHooks hooks);
  friend std::shared_ptr<netstack::Stack> NetStackForTesting(const Agent& agent);
  friend void NetBlackholeDirectForTesting(const Agent& agent, bool on);
  friend NetTraffic NetTrafficForTesting(const Agent& agent);
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
