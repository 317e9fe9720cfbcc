#pragma once
// Small helpers for the flow-control tests: driving an io_context until a
// condition holds, and an in-memory local connection.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "flow/local_conn.hpp"

namespace flowtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs handlers until `done` holds; false when `limit` passed first.
inline bool pumpUntil(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    if (io.run_one_for(5ms) == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs handlers that are ready now (and those they make ready) for a short while.
inline void pumpFor(asio::io_context& io, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    if (io.run_one_for(1ms) == 0) std::this_thread::sleep_for(1ms);
  }
}

// Starts `op` on `io`; the result lands in the returned slot once it finished.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> op) {
  auto slot = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(op), [slot](std::exception_ptr ep, T value) {
    if (ep) std::rethrow_exception(ep);
    *slot = std::move(value);
  });
  return slot;
}

// A local connection in memory. Writes land in `written` unless `stall` is
// set, in which case they wait until cancelled (a receiver that takes nothing);
// `failWrites` makes them fail.
class memConn final : public agent::localConn {
 public:
  explicit memConn(asio::io_context& io) : io_(io) {}

  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t>) override {
    co_return base::fail(agent::errEOF);
  }
  asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) override {
    ++writes;
    if (failWrites) co_return base::fail(base::Error("broken pipe"));
    if (stall) {
      asio::steady_timer never(io_, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);  // ends only by cancellation
    }
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return base::Result<void>();
  }
  bool canShutdownSend() const override { return halfClosable; }
  base::Result<void> shutdownSend() override {
    ++shutdowns;
    return {};
  }
  void close() override { closed = true; }

  bool stall = false;
  bool failWrites = false;
  bool halfClosable = true;
  int writes = 0;
  int shutdowns = 0;
  bool closed = false;
  std::string written;

 private:
  asio::io_context& io_;
};

}  // namespace flowtest
