#pragma once
// The pooled HTTP/1.1 client of the proxied requests: keep-alive connections
// per scheme, host and port, no proxy, redirects handed back as they are.
//
//   auto client = makeHTTP1Client(ex, dial, tls);
//   auto resp = co_await client->send(ctx, std::move(req));
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "origin/idle_budget.hpp"
#include "origin/origin_client.hpp"

namespace agent::origin {

struct HTTP1Timings {
  // An unused pooled connection is closed after this long.
  std::chrono::nanoseconds idleConn = std::chrono::seconds(90);
  // A pooled connection idle for less than this is reused without first
  // asking the kernel whether the origin closed it (origins close idle
  // connections after seconds; a stale one is retried when that is safe).
  std::chrono::nanoseconds trustIdle = std::chrono::milliseconds(500);
  // How long the response head may take once the request was written.
  std::chrono::nanoseconds responseHeader = std::chrono::seconds(25);
  // The TLS handshake of an "https" origin; the request's context may end it sooner.
  std::chrono::nanoseconds tlsHandshake = std::chrono::seconds(10);
};

// Idle connections kept at most, in all and per scheme, host and port: the
// agent's limits, however many clients share them.
inline constexpr std::size_t kHTTP1MaxIdleConns = 128;
inline constexpr std::size_t kHTTP1MaxIdleConnsPerHost = 64;

// `dial` connects "host:port" (the guarded dial in production). `tls` serves
// "https" targets; without it they fail. The client and every response it
// returns must be used and destroyed on `ex`, which one thread runs. Its idle
// connections count against `budget`, which clients on other threads may
// share; none: a budget of its own with the limits above.
std::shared_ptr<Client> makeHTTP1Client(boost::asio::any_io_executor ex, Dialer dial,
                                        std::shared_ptr<link::TlsConfig> tls, HTTP1Timings timings = {},
                                        std::shared_ptr<idleBudget> budget = nullptr);

}  // namespace agent::origin
