#pragma once
// Test helpers: executors run by threads of their own, coroutines run to the
// end from a test body, and connected pairs over each network.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netstack/conn.hpp"
#include "netstack/stack.hpp"
#include "netstack_fixture/pump.hpp"

namespace netstack::testing {

// An io_context run by one thread until the object goes.
class Executor {
 public:
  Executor() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Executor() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  std::thread::id threadId() const { return thread_.get_id(); }

  // Starts `op` here; the future holds its answer.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  }
  // Runs `op` here and waits for it (at most `limit`; fails the test beyond).
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = spawn(std::move(op));
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not end within " << limit.count() << " s";
      std::abort();  // a hung coroutine cannot be abandoned safely
    }
    return f.get();
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::vector<std::byte> pattern(std::size_t n, unsigned seed = 1);
std::span<const std::byte> bytesOf(std::string_view text);
std::string textOf(std::span<const std::byte> bytes);

// Reads until `n` bytes arrived or the stream ended. (Connections are passed
// by reference: g++ 12 mishandles temporaries inside a co_await expression.)
boost::asio::awaitable<base::Result<std::vector<std::byte>>> readExactly(Conn& c, std::size_t n);
// Reads to the end of the stream.
boost::asio::awaitable<base::Result<std::vector<std::byte>>> readAll(Conn& c);

struct ConnPair {
  std::shared_ptr<Conn> client, server;
};

// A network the connection table runs on; pairs are made on `ex`.
class TestNet {
 public:
  virtual ~TestNet() = default;
  virtual ConnPair connect(Executor& ex) = 0;
};

// Kernel sockets on 127.0.0.1.
std::unique_ptr<TestNet> osNet();
// The stack whose device is pumped back into itself: a dial to its own
// address leaves through the device and comes back in, so both ends of a
// connection are the stack's.
std::unique_ptr<TestNet> hairpinStackNet(Options options = {});

// The stack with its packets looped back by a pump, for tests of the stack alone.
struct Hairpin {
  explicit Hairpin(Options options = {}, const char* address = "10.77.0.2");
  ~Hairpin();
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<fixture::PacketPump> pump;
  std::string address;
};

}  // namespace netstack::testing
