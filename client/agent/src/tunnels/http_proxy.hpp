#pragma once
// The HTTP requests of one link: each "http_request" becomes a task that
// calls its local service and answers exactly once ("http_response" with its
// body frames, or "http_error"); request bodies arrive as frames of kind 1.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/agent.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"
#include "protocol/http.hpp"
#include "session/session_sender.hpp"
#include "tunnels/inflight.hpp"
#include "tunnels/lane_choice.hpp"
#include "tunnels/origin_lanes.hpp"
#include "tunnels/targets.hpp"
#include "tunnels/tunnel_stats.hpp"

namespace agent::tunnels {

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

struct httpProxyConfig {
  std::shared_ptr<session::sessionSender> send;
  std::shared_ptr<const targetTable> targets;
  std::shared_ptr<tunnelMetrics> metrics;
  RequestCallback onRequest;
  std::string originProto;  // normalised
  // Origin clients; empty ones are made on first use (the guarded dial and
  // the system trust store). Tests put their own in.
  std::shared_ptr<origin::Client> http1;
  std::shared_ptr<origin::originClients> h2;
  // Where requests with large bodies meet their local services; none (or
  // clients given above): the link's own executor for every request.
  std::weak_ptr<originLanes> lanes;
};

class httpProxy : public std::enable_shared_from_this<httpProxy> {
 public:
  explicit httpProxy(httpProxyConfig cfg);

  // Registers the request and starts its task. Beyond Timings::MaxRequests
  // requests in flight it is refused like a failed dial.
  void handleRequest(const base::Context& ctx, protocol::HTTPRequest req);
  // A request-body frame (kind 1) from the service. Never waits.
  void routeBody(std::uint8_t kind, std::uint64_t id, std::uint32_t seq, bool fin, base::ByteView payload);
  void cancelRequest(std::uint64_t id, const std::string& reason);
  std::size_t inflightCount() const;
  // The link ended: every request is cancelled and its body closed.
  void closeAll();

 private:
  // Removes a finished request from the table (only the entry `inf`, should
  // the service have reused its id) and ends its body.
  void forget(std::uint64_t id, const std::shared_ptr<inflight>& inf);
  void attachBody(const std::shared_ptr<inflight>& inf, const protocol::HTTPRequest& req);
  void bodyQueueFailed(const std::shared_ptr<inflight>& inf, std::uint64_t id, const base::Error& err);

  // The whole exchange of one request with its local service.
  // `req` is the spawning task's own, alive until the call returns.
  boost::asio::awaitable<void> doLocal(base::Context ctx, std::shared_ptr<inflight> inf,
                                       const protocol::HTTPRequest& req);
  // Streams a response body as kind-2 frames; `trailers` (may be empty)
  // gives the trailer fields once the body ended. Adds the bytes sent to `bytesSent`.
  boost::asio::awaitable<base::Result<void>> streamResponseTT(base::Context ctx, std::uint64_t id, tunnelMeter meter,
                                                              origin::BodyReader& body,
                                                              std::function<origin::HeaderMap()> trailers,
                                                              std::int64_t* bytesSent = nullptr);
  // The 503 answer for an app target without a running replica.
  boost::asio::awaitable<void> respondAppUnavailable(base::Context ctx, std::chrono::steady_clock::time_point start,
                                                     const protocol::HTTPRequest& req);
  // Sends "http_error"; its result is of no further use to the caller.
  boost::asio::awaitable<void> sendHTTPError(base::Context ctx, std::uint64_t id, std::string code,
                                             std::string message);
  // The client for a request to a URL of `scheme`, on the request's lane.
  origin::chosenClient originClient(std::string_view scheme, bool grpc, const inflight& inf);

  const std::shared_ptr<session::sessionSender> send_;
  const std::shared_ptr<const targetTable> targets_;
  const tunnelStats tm_;
  const RequestCallback onRequest_;
  const std::string originProto_;
  const std::weak_ptr<originLanes> lanes_;
  laneChoice choice_;
  // Made on first use when the configuration gave none; used on the link's executor only.
  std::shared_ptr<origin::Client> http1_;
  std::shared_ptr<origin::originClients> h2_;

  mutable std::mutex mu_;  // inflight_
  std::unordered_map<std::uint64_t, std::shared_ptr<inflight>> inflight_;
};

}  // namespace agent::tunnels
