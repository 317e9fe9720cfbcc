#pragma once
// Extra I/O threads for the traffic of local services. The link's own thread
// keeps reading, writing and the per-connection bookkeeping; the exchanges
// with local origins that move large bodies (their sockets, parsing and body
// copies) run on these lanes, so that one busy link is not held to the
// throughput of one core.
//
// Each lane is an io_context run by exactly one thread, so coroutines that
// await on a lane see one handler at a time, as everything posting to them
// expects. Each lane has its own origin clients: their connection pools are
// touched by that lane's thread only.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "agent/timings.hpp"
#include "origin/idle_budget.hpp"
#include "origin/origin_client.hpp"
#include "origin/origin_clients.hpp"

namespace agent::tunnels {

class originLanes {
 public:
  // The lanes' clients take their dial time-out and limits from `timings`;
  // their idle connections count against one budget for all of them.
  originLanes(std::size_t count, Timings timings);
  // Stops the lanes, then ends their clients and whatever work was left.
  ~originLanes();
  originLanes(const originLanes&) = delete;
  originLanes& operator=(const originLanes&) = delete;

  // A few lanes, leaving cores to the link, the local services and their peers.
  static std::size_t defaultCount();

  std::size_t size() const noexcept { return lanes_.size(); }
  boost::asio::any_io_executor executor(std::size_t i) const;
  // The budget of idle connections the lanes share.
  std::shared_ptr<origin::idleBudget> idle() const { return idle_; }
  // The next lane in turn.
  std::size_t pick() noexcept;

  struct clients {
    origin::Client& http1;
    origin::originClients& h2;
  };
  // Lane i's clients, made on first use. On lane i's thread only.
  clients clientsOf(std::size_t i);

  // Ends every lane's loop and joins its thread; work still queued is
  // destroyed with the lanes, never run. Never from a lane's own thread.
  void stop();

 private:
  struct lane;
  const Timings timings_;
  const std::shared_ptr<origin::idleBudget> idle_;
  std::vector<std::unique_ptr<lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

}  // namespace agent::tunnels
