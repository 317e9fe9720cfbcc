#pragma once
// The agent's state and the operations of its reconnect loop, handshake and
// read loop. Lives behind agent::Agent; everything here runs on the agent's
// io_context except where a comment names another thread.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/mailbox.hpp"
#include "config/config.hpp"
#include "core/backoff.hpp"
#include "core/client_session.hpp"
#include "core/seam_managers.hpp"
#include "core/seam_observer.hpp"
#include "core/status_emitter.hpp"
#include "net/net_runtime.hpp"
#include "net/start_net.hpp"
#include "nodes/node_book.hpp"
#include "protocol/link.hpp"
#include "session/link_port.hpp"
#include "settings/settings_state.hpp"
#include "terminal/shells.hpp"
#include "terminal/terminal_manager.hpp"
#include "tunnels/origin_lanes.hpp"
#include "tunnels/qapp_table.hpp"
#include "update/updater.hpp"

namespace agent {

namespace core {

// The build's platform, sent in hello.
inline constexpr std::string_view platformName = "linux/amd64";
inline constexpr std::string_view clientVersionHeader = "0.1.0";
inline constexpr std::string_view protocolVersion = "0.1.0";

// What a dial needs and what it gives back.
struct dialRequest {
  std::string url;  // ws:// or wss:// ... /_tunnel/v1/connect
  std::string token;
  std::string clientVersion;
  base::Duration timeout{};
  Timings::Writer writer{};  // of the link's batched writer
};
struct dialedLink {
  std::shared_ptr<session::linkPort> link;
  std::shared_ptr<session::writerPort> writer;
};
struct dialFailure {
  base::Error err;
  int httpStatus = 0;  // the status of a refused upgrade, 0 when there was no answer
  TLSFailure tls = TLSFailure::None;
};
// Dials one link on the calling coroutine's executor; set up once by Run.
using dialFn =
    std::function<boost::asio::awaitable<std::expected<dialedLink, dialFailure>>(base::Context, dialRequest)>;
// The dial of the link and the probe of a server address, sharing one TLS
// set-up; fails as the CA file fails.
struct linkFns {
  dialFn dial;
  nodes::probeFunc probe;  // connect (and TLS handshake) without a limit of its own
};
base::Result<linkFns> makeLinkFns(const Options& o);

// A token must be fit for a header: no control characters.
base::Result<void> checkToken(std::string_view token);
// The link's address for a server address.
std::string linkURLFor(std::string_view addr, bool insecure);

// Grants of the last handshake.
struct grantFlags {
  bool flowControl = false, screenInputStatus = false, udpProbe = false, httpTrailers = false;
  bool posture = false, deviceCert = false;
  bool screen2 = false, screen2Layers = false, screen2Stats = false, screen2Feedback = false, screen2Video = false,
       screen2FPS60 = false;
  bool screenCursor = false, screenClipboard = false, screenFiles = false, screenClipboardImage = false,
       screenInfo = false, screenPing = false;
  bool deviceUpdate = false;
  bool wgNet = false;
};

// Sets the grant flags from an ack's feature list (every flag cleared first).
grantFlags grantsFrom(const std::vector<std::string>& features, bool noPosture, bool noNet);
// The session switches a read loop derives from the grants and local options.
session::sessionSwitches switchesFrom(const grantFlags& g, bool noClipboard, bool noFileTransfer);
// Host names joined by ", " for the tunnel log lines.
inline std::string joinHostnames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}
// The status form of the tunnel list.
inline std::vector<Tunnel> statusTunnels(const std::vector<protocol::TunnelSpec>& specs) {
  std::vector<Tunnel> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(Tunnel{s.Hostnames, s.Target});
  return out;
}
// Idle limit of the read loop for an ack's heartbeat interval.
base::Duration idleLimitFor(std::int64_t heartbeatS, const Timings& t);

}  // namespace core

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  explicit Impl(Options o);

  Options opt;
  Timings& t;  // opt.timings
  base::Logger log;
  std::unique_ptr<core::statusEmitter> emitter;

  // Made by Run; settings is the missing state before.
  settingsState settings;
  std::shared_ptr<tunnels::qappTable> qapp;
  std::shared_ptr<core::agentObs> obs = std::make_shared<core::agentObs>();
  std::shared_ptr<tunnels::tunnelMetrics> tm = std::make_shared<tunnels::tunnelMetrics>();
  core::dialFn dial;
  nodes::probeFunc probe;  // set by Run
  boost::asio::any_io_executor ex;
  std::weak_ptr<tunnels::originLanes> lanes;  // made and stopped by Run

  std::atomic<bool> netChanged{false};
  // Network events (and reloads that renew the link) so far, and how many
  // there had been when the current attempt began: one that came before the
  // attempt's link was published found nothing to close.
  std::atomic<std::uint64_t> netEvents{0};
  std::uint64_t attemptNetEvents = 0;  // the reconnect loop's task only
  base::Mailbox<bool> wake;
  bool ran = false;
  base::Context runCtx;
  // The thread that runs the agent's loop while Run runs: a blocking TUN
  // switch called there would wait for work only that thread can do.
  std::atomic<std::thread::id> ioThread{};

  // Guarded by mu: the current connection's objects and what the handshake stored.
  mutable std::mutex mu;
  std::shared_ptr<terminal::terminalManager> terminal;
  std::shared_ptr<core::screenManager> screen;
  std::shared_ptr<core::fileManager> curFM;
  std::shared_ptr<session::linkPort> curConn;
  base::Time curConnAt;
  std::shared_ptr<core::clientSession> curCS;
  terminal::shellSet shells;
  core::grantFlags grants;
  std::int64_t heartbeatS = 0;
  std::string deviceChallenge;
  std::string devClientID;
  std::vector<protocol::TunnelSpec> tunnels;

  std::mutex attemptMu;
  std::string attemptAdr;

  // The private-network handle; its TUN wish outlives connections.
  net::netRuntime netRT;

  // The self-update; made with the agent, as forced checks need no Run.
  std::shared_ptr<update::updater> upd;
  session::updatePort updatePortFor();

  // Guards opt.ServerAddr and opt.Token, which a configuration reload replaces.
  mutable std::shared_mutex cfgMu;

  // The node book; none when the host pins the server address.
  std::once_flag bookOnce;
  std::shared_ptr<nodes::nodeBook> bookV;

  // Run's pieces.
  boost::asio::awaitable<base::Result<void>> run(base::Context ctx);
  boost::asio::awaitable<std::optional<base::Error>> connectOnce(base::Context ctx, core::TLSFailure& tls);
  boost::asio::awaitable<base::Result<void>> handshake(base::Context ctx, session::linkPort& link,
                                                       session::writerPort& writer, std::string& sessionID);
  boost::asio::awaitable<std::optional<base::Error>> readLoop(base::Context ctx,
                                                              std::shared_ptr<session::linkPort> link,
                                                              std::shared_ptr<session::writerPort> writer);
  std::vector<std::string> helloFeatures() const;

  // Status.
  void emitState(std::string_view state, std::string message);
  void statusRefresh();

  // Network events: mark the change, drop the current link, wake the loop.
  void onNetworkEvent();

  std::string serverAddr() const;
  // What each link's private-network node is made with.
  net::netConfig netConfig() const;
  // What the TUN switches and their resumption on a new link are given.
  net::tunConfig tunConfig() const;
  std::string token() const;

  // Node selection for the connection attempt.
  std::shared_ptr<nodes::nodeBook> book();
  boost::asio::awaitable<std::string> pickAddr(base::Context ctx);
  boost::asio::awaitable<base::Result<base::Duration>> probeNode(base::Context ctx, std::string addr);
  std::string curAttempt();
  void noteAddrFail(const std::string& addr);
  void noteConnected(const protocol::HelloAck& ack);
  std::string prevNodeHint();
  NodeStatusView nodeStatus();

  // The local status record and a configuration reload.
  localctl::StatusInfo statusInfo();
  agent::Caps setCaps(std::optional<bool> terminalOn, std::optional<bool> screenOn);
  bool runsAppManager() const;
  base::Result<config::Config> loadReloadConfig() const;
  base::Result<localctl::ReloadInfo> applyReload(const config::Config& file);
};

}  // namespace agent
