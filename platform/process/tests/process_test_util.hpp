#pragma once
// Small helpers shared by the process tests: a coroutine run to its end, a
// shell command with a known PATH, and a look at whether a process is gone.
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "process/command.hpp"

namespace process::testing {

using namespace std::chrono_literals;

// Runs `op` and everything it started until `io` has no more work.
template <class T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

template <class T>
T runToEnd(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  return runToEnd(io, std::move(op));
}

inline Command shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return Command{"/bin/sh", {"-c", std::move(script)}, std::move(env)};
}

// A process that is not ours to reap counts as gone once it is a zombie.
inline bool goneWithin(pid_t pid, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      const char state = line[close + 2];
      if (state == 'Z' || state == 'X') return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace process::testing
