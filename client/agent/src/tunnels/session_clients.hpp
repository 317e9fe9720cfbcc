#pragma once
// The origin clients a session makes for itself when none were given: each
// dials through the guarded dial and trusts the system's roots, with the
// dial time-out and limits of `t`.
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "agent/timings.hpp"
#include "origin/idle_budget.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"

namespace agent::tunnels {

// Its idle connections count against `idle`, which clients of several threads
// may share; none: a budget of the client's own.
std::shared_ptr<origin::Client> makeSessionHTTP1Client(boost::asio::any_io_executor ex, const Timings& t,
                                                       std::shared_ptr<origin::idleBudget> idle = nullptr);
// `http1` carries the requests of TLS origins that do not speak HTTP/2.
std::shared_ptr<origin::originClients> makeSessionH2Clients(boost::asio::any_io_executor ex,
                                                            std::shared_ptr<origin::Client> http1, const Timings& t);

}  // namespace agent::tunnels
