#pragma once
// The per-connection hub: the sender port to the service, the tunnel
// targets, and the managers of the link's HTTP requests, WebSocket tunnels
// and stream tunnels, with the mailboxes of the certificate and posture
// tasks. One per link; closeAll ends it, drain waits for its tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/mailbox.hpp"
#include "core/seam_observer.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"
#include "protocol/device.hpp"
#include "protocol/link.hpp"
#include "session/link_port.hpp"
#include "session/session_sender.hpp"
#include "tunnels/http_proxy.hpp"
#include "tunnels/origin_lanes.hpp"
#include "tunnels/qapp_table.hpp"
#include "tunnels/stream_tunnels.hpp"
#include "tunnels/targets.hpp"
#include "tunnels/udp_stats.hpp"
#include "tunnels/ws_tunnels.hpp"

namespace agent::core {

struct sessionConfig {
  boost::asio::any_io_executor ex;
  std::shared_ptr<session::linkPort> conn;
  std::shared_ptr<session::writerPort> writer;
  std::string localURL;
  base::Logger log;
  const Timings* timings = nullptr;
  std::shared_ptr<tunnels::tunnelMetrics> tm;
  std::shared_ptr<tunnels::qappTable> qapp;
  RequestCallback onRequest;
  std::string originProto;
  session::sessionSwitches switches;
  // Origin clients; empty ones are made on first use (the guarded dial and
  // the system trust store). Tests put their own in.
  std::shared_ptr<origin::Client> http1;
  std::shared_ptr<origin::originClients> h2;
  // Where requests meet their local services; none (or clients given above):
  // the link's own executor.
  std::weak_ptr<tunnels::originLanes> lanes;
};

class clientSession {
 public:
  explicit clientSession(sessionConfig cfg);

  // The port every subsystem sends through.
  session::sessionSender& sender() { return *send_; }
  const std::shared_ptr<session::sessionSender>& senderPtr() const { return send_; }
  const session::sessionSwitches& switches() const { return send_->switches(); }
  const base::Logger& log() const { return send_->log(); }
  boost::asio::any_io_executor executor() const { return send_->executor(); }

  tunnels::httpProxy& http() { return *http_; }
  tunnels::wsTunnels& ws() { return *ws_; }
  tunnels::streamTunnels& streams() { return *streams_; }
  sessionFlow& flow() { return send_->flow(); }

  // Replaces the targets; returns the ids whose target changed or vanished.
  // Counters of tunnels no longer configured are dropped.
  std::vector<std::string> SetTargets(const std::vector<protocol::TunnelSpec>& specs);
  std::string targetFor(const std::string& tunnelID) const { return targets_->targetFor(tunnelID); }
  // Ends the WebSocket and stream tunnels of these tunnel ids (their target
  // changed or vanished); HTTP requests in flight run on.
  void closeTunnelConns(const std::vector<std::string>& ids);

  // Ends the session: every later send fails with "sunucu baglantisi kapandi"
  // (unless a failed write came first), requests are cancelled, tunnels closed.
  void closeAll();
  // Waits, up to `grace`, for the link's tasks to end; true when all did.
  boost::asio::awaitable<bool> drain(base::Duration grace);

  // The answer to a certificate request (the first unread one is kept), and
  // the posture task's request for an immediate report.
  base::Mailbox<protocol::DeviceCert> certReply;
  base::Mailbox<bool> postureKick;
  // Datagrams the stream tunnels dropped, reported by runUDPAgentStats.
  const std::shared_ptr<tunnels::udpDropCounter> udpDrops = std::make_shared<tunnels::udpDropCounter>();

 private:
  std::shared_ptr<session::linkPort> conn_;
  std::shared_ptr<session::sessionSender> send_;
  std::shared_ptr<tunnels::targetTable> targets_;
  std::shared_ptr<tunnels::tunnelMetrics> tm_;
  std::shared_ptr<tunnels::httpProxy> http_;
  std::shared_ptr<tunnels::wsTunnels> ws_;
  std::shared_ptr<tunnels::streamTunnels> streams_;
};

// runUDPAgentStats with the session's own counter; the task keeps the session alive.
boost::asio::awaitable<void> runSessionUDPStats(base::Context ctx, std::shared_ptr<clientSession> cs,
                                                base::Duration interval);

}  // namespace agent::core
