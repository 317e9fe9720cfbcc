#include "visitor_threads.hpp"

#include <algorithm>

namespace service {

VisitorThreads::VisitorThreads(std::size_t count) {
  workers_.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto w = std::make_unique<Worker>();
    std::promise<void> ended;
    w->ended = ended.get_future();
    w->thread = std::thread([ioc = &w->ioc, ended = std::move(ended)]() mutable {
      ioc->run();
      ended.set_value();
    });
    workers_.push_back(std::move(w));
  }
}

VisitorThreads::~VisitorThreads() { finish(std::chrono::steady_clock::now()); }

VisitorThreads::Worker& VisitorThreads::next() {
  auto& w = *workers_[cursor_];
  cursor_ = (cursor_ + 1) % workers_.size();
  return w;
}

void VisitorThreads::finish(std::chrono::steady_clock::time_point deadline) {
  // run() returns once no connection is left on the thread; stop() cuts the
  // wait short at the deadline.
  for (auto& w : workers_) w->guard.reset();
  for (auto& w : workers_) {
    if (!w->thread.joinable()) continue;
    if (w->ended.wait_until(deadline) != std::future_status::ready) w->ioc.stop();
    w->thread.join();
    w->poster->detach();
  }
}

}  // namespace service
