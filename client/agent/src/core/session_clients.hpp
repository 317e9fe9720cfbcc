#pragma once
// The origin clients a session makes for itself when none were given: each
// dials through the guarded dial and trusts the system's roots.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "base/duration.hpp"
#include "origin/idle_budget.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"

namespace agent::core {

struct sessionClientSettings {
  // The connect time-out of their guarded dial.
  base::Duration dial = std::chrono::seconds(10);
  // The HTTP/1.1 idle limits the client counts against; clients of several
  // threads share one. Empty: a budget of the client's own.
  std::shared_ptr<origin::idleBudget> idle{};
};

std::shared_ptr<origin::Client> makeSessionHTTP1Client(boost::asio::any_io_executor ex,
                                                       const sessionClientSettings& settings);
// `http1` carries the requests of TLS origins that do not speak HTTP/2.
std::shared_ptr<origin::originClients> makeSessionH2Clients(boost::asio::any_io_executor ex,
                                                            std::shared_ptr<origin::Client> http1,
                                                            const sessionClientSettings& settings);

}  // namespace agent::core
