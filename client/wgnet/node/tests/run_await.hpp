#pragma once
// Runs coroutines to their end on an io_context of the calling thread.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace wgnet::testing {

template <class T>
T runAwait(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr ep, T value) {
    failed = ep;
    if (!ep) out.emplace(std::move(value));
  });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

// Runs `io` until `cond` holds or `limit` passed; whether it held.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Coroutines started on one io_context, which the test runs while it waits
// for them; a coroutine that throws fails the test.
class ioDriver {
 public:
  explicit ioDriver(boost::asio::io_context& io) : io_(io) {}

  // Starts `op`; its result lands in the returned slot.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> op) {
    auto slot = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(op), [slot](std::exception_ptr ep, T value) {
      ASSERT_FALSE(ep);
      slot->emplace(std::move(value));
    });
    return slot;
  }
  std::shared_ptr<bool> spawn(boost::asio::awaitable<void> op) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io_, std::move(op), [done](std::exception_ptr ep) {
      ASSERT_FALSE(ep);
      *done = true;
    });
    return done;
  }
  bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return runUntil(io_, cond, limit);
  }
  // Starts `op` and runs until it ended.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto slot = spawn(std::move(op));
    EXPECT_TRUE(until([&] { return slot->has_value(); }));
    return std::move(**slot);
  }
  void run(boost::asio::awaitable<void> op) {
    auto done = spawn(std::move(op));
    EXPECT_TRUE(until([&] { return *done; }));
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace wgnet::testing
