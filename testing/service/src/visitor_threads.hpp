#pragma once
// The threads that serve visitors' connections of the public side. Each runs
// an io_context of its own, so the handlers of one connection run one at a
// time; new connections go to them in turn.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "poster.hpp"

namespace service {

class VisitorThreads {
 public:
  struct Worker {
    Worker() : poster(std::make_shared<Poster>(ioc)), guard(ioc.get_executor()) {}
    boost::asio::io_context ioc{1};
    std::shared_ptr<Poster> poster;  // hands work to this thread
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
    std::future<void> ended;  // ready once run() returned
  };

  explicit VisitorThreads(std::size_t count);
  ~VisitorThreads();
  VisitorThreads(const VisitorThreads&) = delete;
  VisitorThreads& operator=(const VisitorThreads&) = delete;

  // The worker for the next connection.
  Worker& next();
  // Lets every thread end once its connections have ended and waits for them
  // until `deadline`; past it, whatever is left is stopped where it stands.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t cursor_ = 0;
};

}  // namespace service
