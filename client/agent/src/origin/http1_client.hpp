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

#include "agent/timings.hpp"
#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "origin/idle_budget.hpp"
#include "origin/origin_client.hpp"

namespace agent::origin {

// The client's time limits (Timings::OriginHTTP1 in the agent).
using HTTP1Timings = agent::Timings::HTTP1;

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
