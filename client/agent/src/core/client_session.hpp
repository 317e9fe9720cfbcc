#pragma once
// The per-connection hub: the send path to the service, the tunnel targets,
// the tunnel connection bookkeeping, the credit rules and the mailboxes of
// the certificate and posture tasks. One per link; closeAll ends it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/mailbox.hpp"
#include "core/inflight.hpp"
#include "core/link_port.hpp"
#include "core/origin_lanes.hpp"
#include "core/seam_apps.hpp"
#include "core/seam_observer.hpp"
#include "core/udp_stats.hpp"
#include "flow/session_flow.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/http.hpp"
#include "protocol/link.hpp"
#include "protocol/tunnels.hpp"

namespace agent::link {
class TlsConfig;
}

namespace agent::core {

// How the file manager (and the network node) send: exactly the session's two operations.
class fileSink {
 public:
  virtual ~fileSink() = default;
  virtual boost::asio::awaitable<base::Result<void>> sendBinary(base::Context ctx, base::Bytes frame) = 0;
  // `encoded` is a whole control message of type `type` (see sendControl).
  virtual boost::asio::awaitable<base::Result<void>> sendEncoded(base::Context ctx, std::string encoded,
                                                                 std::string_view type) = 0;

  template <class Record>
  boost::asio::awaitable<base::Result<void>> sendControl(base::Context ctx, const Record& message,
                                                         std::string_view type) {
    auto encoded = protocol::Marshal(message, type);
    if (!encoded) co_return base::fail(std::move(encoded.error()));
    co_return co_await sendEncoded(std::move(ctx), std::move(*encoded), type);
  }
};

// Features negotiated for this link, as the session and its managers see them.
struct sessionSwitches {
  bool flowControl = false;
  bool screenInputStatus = false;
  bool udpProbe = false;
  bool httpTrailers = false;
  bool screen2 = false;
  bool screen2Layers = false;
  bool screen2Stats = false;
  bool screen2Video = false;
  bool screen2Feedback = false;
  bool screen2FPS60 = false;
  bool screenCursor = false;
  bool screenClipboard = false;
  bool screenClipboardImage = false;
  bool screenInfo = false;
  bool screenPing = false;
  bool screenFiles = false;
};

struct sessionConfig {
  boost::asio::any_io_executor ex;
  std::shared_ptr<linkPort> conn;
  std::shared_ptr<writerPort> writer;
  std::string localURL;
  base::Logger log;
  const Timings* timings = nullptr;
  std::shared_ptr<tunnelMetrics> tm;
  std::shared_ptr<qappTable> qapp;
  RequestCallback onRequest;
  std::string originProto;
  sessionSwitches switches;
  // Origin clients; empty ones are made on first use (the guarded dial and
  // the system trust store). Tests put their own in.
  std::shared_ptr<origin::Client> http1;
  std::shared_ptr<origin::originClients> h2;
  // Where requests meet their local services; none (or clients given above):
  // the link's own executor.
  std::weak_ptr<originLanes> lanes;
};

// The code and text of an "http_error" for a failed local call.
struct localErrorClass {
  std::string code;
  std::string message;
};
localErrorClass classifyLocalError(const base::Error& err);

// A failed read of the local response body; its cause is the read's error.
extern const base::Error errBodyRead;  // "yerel yanit govdesi okunamadi"
base::Error bodyReadError(base::Error cause);

// Largest response body sent without flow control.
inline constexpr std::int64_t maxUnpacedResponse = 32 * 1024 * 1024;

class clientSession : public fileSink, public std::enable_shared_from_this<clientSession> {
 public:
  explicit clientSession(sessionConfig cfg);

  const sessionSwitches& switches() const { return switches_; }
  const base::Logger& log() const { return log_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  // Sends: each hands one message to the link's writer and waits until it is written.
  boost::asio::awaitable<base::Result<void>> sendBinary(base::Context ctx, base::Bytes frame) override;
  boost::asio::awaitable<base::Result<void>> sendEncoded(base::Context ctx, std::string encoded,
                                                         std::string_view type) override;
  boost::asio::awaitable<base::Result<void>> sendFrame(base::Context ctx, protocol::FrameKind kind, std::uint64_t id,
                                                       std::uint32_t seq, bool fin, base::ByteView payload);
  using fileSink::sendControl;
  // Like sendFrame, for a payload that already has the header's room in
  // front of it (`frame` is room and payload): framed in place, not copied.
  boost::asio::awaitable<base::Result<void>> sendFrameInPlace(base::Context ctx, protocol::FrameKind kind,
                                                              std::uint64_t id, std::uint32_t seq, bool fin,
                                                              std::span<std::uint8_t> frame);
  // The head of a response and its whole body as one final frame (seq 0),
  // queued together so that they leave in the same batch.
  boost::asio::awaitable<base::Result<void>> sendHeadWithBody(base::Context ctx, const protocol::HTTPResponse& head,
                                                              base::ByteView body);

  // Replaces the targets; returns the ids whose target changed or vanished.
  std::vector<std::string> SetTargets(const std::vector<protocol::TunnelSpec>& specs);
  std::string targetFor(const std::string& tunnelID) const;
  void closeTunnelConns(const std::vector<std::string>& ids);

  void noteConn(std::uint64_t id, const std::string& tunnelID);
  void forgetConn(std::uint64_t id);
  std::string tunnelOfConn(std::uint64_t id) const;

  struct dialHandle {
    base::Context ctx;
    std::function<void()> finish;
  };
  dialHandle beginDial(std::uint64_t id, const base::Context& parent);
  void cancelDial(std::uint64_t id);

  // Tunnel traffic; the HTTP, WebSocket and stream tunnels plug in here.
  void handleRequest(const base::Context& ctx, protocol::HTTPRequest req);
  void routeBody(std::uint8_t kind, std::uint64_t id, std::uint32_t seq, bool fin, base::ByteView payload);
  void cancelRequest(std::uint64_t id, const std::string& reason);
  // Removes a finished request from the table (only the entry `inf`, should
  // the service have reused its id) and ends its body.
  void forget(std::uint64_t id, const std::shared_ptr<inflight>& inf);
  std::size_t inflightCount() const;

  // The whole exchange of one request with its local service.
  // `req` is the spawning task's own, alive until the call returns.
  boost::asio::awaitable<void> doLocal(base::Context ctx, std::shared_ptr<inflight> inf,
                                       const protocol::HTTPRequest& req);
  // Streams a response body as kind-2 frames; `trailers` (may be empty)
  // gives the trailer fields once the body ended.
  boost::asio::awaitable<base::Result<void>> streamResponseTT(base::Context ctx, std::uint64_t id,
                                                              std::string tunnelID, origin::BodyReader& body,
                                                              std::function<origin::HeaderMap()> trailers);
  // The 503 answer for an app target without a running replica.
  boost::asio::awaitable<void> respondAppUnavailable(base::Context ctx, std::chrono::steady_clock::time_point start,
                                                     const protocol::HTTPRequest& req);

  // The client for a request to a URL of `scheme`, on the request's lane.
  origin::chosenClient originClient(std::string_view scheme, bool grpc, const inflight& inf);

  // Credit and write queues of this connection.
  sessionFlow& flow() { return *flow_; }

  // Ends the session: every later send fails with "sunucu baglantisi kapandi"
  // (unless a failed write came first).
  void closeAll();

  // Replies to certificate requests (raw "device_cert" messages) and early posture reports.
  base::Mailbox<std::string> certReply;
  base::Mailbox<bool> postureKick;
  // Datagrams the stream tunnels dropped, reported by runUDPAgentStats.
  udpDropCounter udpDrops;

  // --- TCP and UDP stream tunnels (stream_tunnel.cpp) ---
  // Open streams per session; an open beyond it is refused like a failed dial.
  static constexpr std::size_t maxStreams = 4096;
  // Starts the open in a task of its own.
  void handleStreamOpen(const base::Context& ctx, const protocol::StreamOpen& open);
  // A frame of kind 4 or 5 from the service; the stream's own nature, not
  // the kind, decides how the payload is used.
  void routeStreamData(std::uint8_t kind, std::uint64_t id, base::ByteView payload);
  void handleStreamClose(std::uint64_t id);
  void registerStream(std::uint64_t id, std::shared_ptr<localConn> conn);
  void closeStream(std::uint64_t id);
  void closeAllStreams();
  // The TCP stream's write queue, made on first use.
  std::shared_ptr<writeQueue> streamQueue(std::uint64_t id, const std::shared_ptr<localConn>& conn);
  // Streams registered or being opened.
  std::size_t streamCount() const noexcept { return streamSlots_.load(); }

  // --- WebSocket tunnels (ws_tunnel.cpp) ---
  // Starts the open in a task of its own; every outcome is told to the service.
  void handleWSOpen(const base::Context& ctx, protocol::WSOpen open);
  // A frame of kind 3 from the service. Never waits on the local service.
  void routeWSData(std::uint64_t id, base::ByteView payload);
  void handleWSClose(std::uint64_t id);
  void registerWS(std::uint64_t id, std::shared_ptr<localConn> conn);
  void closeWS(std::uint64_t id);
  // Ends every tunnel without telling the service (the link is gone).
  void closeAllWS();
  // Tunnels registered or being opened.
  std::size_t wsCount() const noexcept { return wsSlots_.load(); }

 private:
  boost::asio::awaitable<base::Result<void>> write(base::Context ctx, msgKind kind, base::Bytes data,
                                                   base::Duration timeout, bool urgent);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<linkPort> conn_;
  std::shared_ptr<writerPort> writer_;
  base::Logger log_;
  const Timings& timings_;
  std::string localURL_;
  std::shared_ptr<qappTable> qapp_;
  std::shared_ptr<tunnelMetrics> tm_;
  RequestCallback onRequest_;
  std::string originProto_;
  sessionSwitches switches_;
  std::unique_ptr<sessionFlow> flow_;

  // Sends "http_error"; its result is of no further use to the caller.
  boost::asio::awaitable<void> sendHTTPError(base::Context ctx, std::uint64_t id, std::string code,
                                             std::string message);
  void bodyQueueFailed(const std::shared_ptr<inflight>& inf, std::uint64_t id, const base::Error& err);

  // Made on first use when the configuration gave none; used on ex_ only.
  std::shared_ptr<origin::Client> http1_;
  std::shared_ptr<origin::originClients> h2_;
  std::weak_ptr<originLanes> lanes_;

  mutable std::mutex mu_;  // targets_, inflight_
  std::map<std::string, std::string> targets_;
  std::unordered_map<std::uint64_t, std::shared_ptr<inflight>> inflight_;

  mutable std::mutex tmu_;  // connTunnel_
  std::unordered_map<std::uint64_t, std::string> connTunnel_;

  std::mutex dialMu_;  // dialCancel_
  std::unordered_map<std::uint64_t, base::CancelFunc> dialCancel_;

  // --- TCP and UDP stream tunnels ---
  boost::asio::awaitable<void> openStream(base::Context ctx, protocol::StreamOpen open);
  boost::asio::awaitable<void> readStream(base::Context ctx, std::uint64_t id, std::shared_ptr<localConn> conn,
                                          protocol::FrameKind kind, std::string udpTunnel);
  boost::asio::awaitable<void> refuseStream(base::Context ctx, std::uint64_t id, std::string message);
  boost::asio::awaitable<void> sendStreamClose(base::Context ctx, std::uint64_t id);
  void writeDatagram(std::uint64_t id, const std::shared_ptr<localConn>& conn, const std::string& tunnelID,
                     base::ByteView payload);
  mutable std::mutex streamMu_;  // streamConns_, streamTunnels_, streamQ_
  std::unordered_map<std::uint64_t, std::shared_ptr<localConn>> streamConns_;
  std::unordered_map<std::uint64_t, std::string> streamTunnels_;  // the UDP streams only
  std::unordered_map<std::uint64_t, std::shared_ptr<writeQueue>> streamQ_;
  // Opens in progress plus registered streams; bounded by maxStreams.
  std::atomic<std::size_t> streamSlots_{0};
  // Datagrams waiting for room in a local socket's buffer.
  std::atomic<std::size_t> datagramsWaiting_{0};

  // --- WebSocket tunnels ---
  // `slot` counts the tunnel in wsSlots_ until its last task ends.
  boost::asio::awaitable<void> openWS(base::Context ctx, protocol::WSOpen open, std::shared_ptr<void> slot);
  boost::asio::awaitable<void> readWS(base::Context ctx, std::uint64_t id, std::shared_ptr<localConn> conn,
                                      base::Bytes early, std::shared_ptr<void> slot);
  boost::asio::awaitable<void> refuseWS(base::Context ctx, std::uint64_t id, std::string message);
  boost::asio::awaitable<void> sendWSClose(base::Context ctx, std::uint64_t id);
  // The trust of "wss" and "https" targets, made on first use.
  base::Result<std::shared_ptr<link::TlsConfig>> wsTLS();
  std::mutex wsMu_;  // wsConns_, wsQ_
  std::unordered_map<std::uint64_t, std::shared_ptr<localConn>> wsConns_;
  std::unordered_map<std::uint64_t, std::shared_ptr<writeQueue>> wsQ_;
  // Opens in progress plus open tunnels; bounded by Timings::WSMaxTunnels.
  std::atomic<std::size_t> wsSlots_{0};
  std::mutex wsTLSMu_;  // wsTLS_
  std::shared_ptr<link::TlsConfig> wsTLS_;
};

}  // namespace agent::core
