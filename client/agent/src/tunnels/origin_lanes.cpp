#include "tunnels/origin_lanes.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <pthread.h>
#include <thread>

#include "origin/http1_client.hpp"
#include "tunnels/session_clients.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;

struct originLanes::lane {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{io.get_executor()};
  std::thread thread;
  std::shared_ptr<origin::Client> http1;
  std::shared_ptr<origin::originClients> h2;
};

originLanes::originLanes(std::size_t count, Timings timings)
    : timings_(std::move(timings)),
      idle_(std::make_shared<origin::idleBudget>(origin::kHTTP1MaxIdleConns, origin::kHTTP1MaxIdleConnsPerHost)) {
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto l = std::make_unique<lane>();
    l->thread = std::thread([io = &l->io] { io->run(); });
    // Named, so that a profile or a debugger tells the lanes from the link's thread.
    pthread_setname_np(l->thread.native_handle(), "origin-lane");
    lanes_.push_back(std::move(l));
  }
}

originLanes::~originLanes() {
  stop();
  // Clients first, while every lane's loop still exists; then the loops and
  // the work they still held.
  for (auto& l : lanes_) {
    l->h2.reset();
    l->http1.reset();
  }
  lanes_.clear();
}

std::size_t originLanes::defaultCount() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 4, 1, 4);
}

asio::any_io_executor originLanes::executor(std::size_t i) const { return lanes_.at(i)->io.get_executor(); }

std::size_t originLanes::pick() noexcept {
  return next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
}

originLanes::clients originLanes::clientsOf(std::size_t i) {
  auto& l = *lanes_.at(i);
  if (!l.http1) l.http1 = makeSessionHTTP1Client(l.io.get_executor(), timings_, idle_);
  if (!l.h2) l.h2 = makeSessionH2Clients(l.io.get_executor(), l.http1, timings_);
  return {*l.http1, *l.h2};
}

void originLanes::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& l : lanes_) {
    l->keep.reset();
    l->io.stop();
  }
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

}  // namespace agent::tunnels
