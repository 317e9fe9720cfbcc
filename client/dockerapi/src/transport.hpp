#pragma once
// The pooled HTTP/1.1 transport to one engine endpoint: keep-alive
// connections over a Unix socket, TCP or TLS on TCP, at most kMaxIdle of them
// idle, each closed after Timings::IdleConn unused. No proxy, no compression,
// no redirects, no time-out of its own: the request's context bounds the
// dial, the exchange and the reading of the body.
//
// Used on its executor only (one thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "dockerapi/body.hpp"
#include "dockerapi/client.hpp"
#include "endpoint.hpp"

namespace dockerapi {

// 8 idle connections in all and 4 per host: with one host per transport, 4.
inline constexpr std::size_t kMaxIdle = 4;

struct WireRequest {
  std::string method;
  std::string target;  // path and, when there is one, "?" and the query; printable ASCII only
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<RequestBody> body;  // none: no body
};

class Transport {
 public:
  Transport(boost::asio::any_io_executor ex, Endpoint endpoint, std::shared_ptr<TLSConfig> tls, Timings timings);
  ~Transport();

  // Sends the request and returns once the reply's head is in. A failure
  // carries the system's reason (ErrNotExist, ErrConnRefused, ErrPermission)
  // or the context's error in its chain.
  boost::asio::awaitable<base::Result<Response>> roundTrip(base::Context ctx, WireRequest req);
  void closeIdle();
  const Endpoint& endpoint() const;

  struct State;  // the pool and the dialer, shared with the exchanges in flight

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dockerapi
