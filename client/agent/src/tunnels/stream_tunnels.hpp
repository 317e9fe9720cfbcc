#pragma once
// The TCP and UDP stream tunnels of one link: one raw connection, or one
// datagram flow, between a visitor of the service and a local target,
// relayed as frames of kind 4 (bytes) or 5 (one datagram each) until either
// side closes it.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/tunnels.hpp"
#include "session/session_sender.hpp"
#include "tunnels/targets.hpp"
#include "tunnels/tunnel_stats.hpp"
#include "tunnels/tunnel_table.hpp"
#include "tunnels/udp_stats.hpp"

namespace agent::tunnels {

class streamTunnels : public std::enable_shared_from_this<streamTunnels> {
 public:
  // Open streams per link; an open beyond it is refused like a failed dial.
  static constexpr std::size_t maxStreams = 4096;

  // Dropped datagrams are counted in `drops` (the tunnels the link knows only).
  streamTunnels(std::shared_ptr<session::sessionSender> send, std::shared_ptr<const targetTable> targets,
                std::shared_ptr<tunnelMetrics> metrics, std::shared_ptr<udpDropCounter> drops);

  // Starts the open in a task of its own.
  void handleStreamOpen(const base::Context& ctx, const protocol::StreamOpen& open);
  // A frame of kind 4 or 5 from the service; the stream's own nature, not
  // the kind, decides how the payload is used. Never waits.
  void routeStreamData(std::uint8_t kind, std::uint64_t id, base::ByteView payload);
  void handleStreamClose(std::uint64_t id);
  void closeTunnels(const std::vector<std::string>& tunnelIDs) { table_.closeTunnels(tunnelIDs); }
  void closeAll() { table_.closeAll(); }
  // Streams open or being opened.
  std::size_t count() const { return table_.size(); }

 private:
  using entryPtr = std::shared_ptr<tunnelEntry>;
  boost::asio::awaitable<void> openStream(base::Context ctx, protocol::StreamOpen open, entryPtr entry);
  boost::asio::awaitable<void> readStream(base::Context ctx, entryPtr entry, std::shared_ptr<localConn> conn);
  boost::asio::awaitable<void> refuseStream(base::Context ctx, std::uint64_t id, std::string message);
  boost::asio::awaitable<void> sendStreamClose(base::Context ctx, std::uint64_t id);
  void writeDatagram(const entryPtr& entry, const std::shared_ptr<localConn>& conn, base::ByteView payload);
  // The TCP stream's write queue, made on first use; none once it is closed.
  std::shared_ptr<writeQueue> queueOf(const entryPtr& entry, const std::shared_ptr<localConn>& conn);
  void dropDatagram(const entryPtr& entry);

  const std::shared_ptr<session::sessionSender> send_;
  const std::shared_ptr<const targetTable> targets_;
  const tunnelStats tm_;
  const std::shared_ptr<udpDropCounter> drops_;
  tunnelTable table_{maxStreams};
  // Datagrams waiting for room in a local socket's buffer.
  std::atomic<std::size_t> datagramsWaiting_{0};
};

}  // namespace agent::tunnels
