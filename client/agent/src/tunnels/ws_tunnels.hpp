#pragma once
// The WebSocket tunnels of one link: the visitor's upgrade replayed to the
// local service, then a byte relay both ways (frames of kind 3) until either
// side ends it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/tunnels.hpp"
#include "session/session_sender.hpp"
#include "tunnels/targets.hpp"
#include "tunnels/tunnel_stats.hpp"
#include "tunnels/tunnel_table.hpp"

namespace agent::link {
class TlsConfig;
}

namespace agent::tunnels {

class wsTunnels : public std::enable_shared_from_this<wsTunnels> {
 public:
  wsTunnels(std::shared_ptr<session::sessionSender> send, std::shared_ptr<const targetTable> targets,
            std::shared_ptr<tunnelMetrics> metrics);

  // Starts the open in a task of its own; every outcome is told to the service.
  void handleWSOpen(const base::Context& ctx, protocol::WSOpen open);
  // A frame of kind 3 from the service. Never waits on the local service.
  void routeWSData(std::uint64_t id, base::ByteView payload);
  void handleWSClose(std::uint64_t id);
  // Ends the tunnels of these tunnel ids (their configuration changed).
  void closeTunnels(const std::vector<std::string>& tunnelIDs) { table_.closeTunnels(tunnelIDs); }
  // Ends every tunnel without telling the service (the link is gone).
  void closeAll() { table_.closeAll(); }
  // Tunnels open or being opened.
  std::size_t count() const { return table_.size(); }

 private:
  using entryPtr = std::shared_ptr<tunnelEntry>;
  boost::asio::awaitable<void> openWS(base::Context ctx, protocol::WSOpen open, entryPtr entry,
                                      std::shared_ptr<bool> answered);
  boost::asio::awaitable<void> readWS(base::Context ctx, entryPtr entry, std::shared_ptr<localConn> conn,
                                      base::Bytes early);
  boost::asio::awaitable<void> refuseWS(base::Context ctx, std::uint64_t id, std::string message);
  boost::asio::awaitable<void> sendWSClose(base::Context ctx, std::uint64_t id);
  // Closes the tunnel; the service hears of it when the entry still speaks for its id.
  void endTunnel(const entryPtr& entry, bool tellService);
  // The trust of "wss" and "https" targets, made on first use.
  base::Result<std::shared_ptr<link::TlsConfig>> wsTLS();

  const std::shared_ptr<session::sessionSender> send_;
  const std::shared_ptr<const targetTable> targets_;
  const tunnelStats tm_;
  tunnelTable table_;
  std::mutex tlsMu_;  // tls_
  std::shared_ptr<link::TlsConfig> tls_;
};

}  // namespace agent::tunnels
