#pragma once
// The connection figures of the share benchmark, measured from this process
// on kernel sockets to a loopback port (an access listener, or the local
// server itself for comparison) that ends at a bench::LocalServer.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "loopback_server.hpp"

namespace bench::share {

struct EchoFigures {
  double p50 = 0, p99 = 0;  // microseconds
};

// `count` round trips of 64 bytes on one connection, after 100 unmeasured ones.
base::Result<EchoFigures> measureEcho(std::uint16_t port, int count);

// `count` short connections one after another, each opened, used for one
// 64-byte echo and closed; how many per second.
base::Result<double> connectionsPerSecond(std::uint16_t port, int count);

// The resident sets of some processes before and with `count` idle
// connections open through `port`, each held until the server has it, and
// at most this many opened but not yet at the server.
inline constexpr int kIdleInFlight = 16;
struct IdleFigures {
  int opened = 0;                   // connections the server accepted
  std::vector<long> before, after;  // KiB, per process asked for
  double perConnKiB(std::size_t i) const { return opened > 0 ? static_cast<double>(after[i] - before[i]) / opened : 0; }
};
IdleFigures measureIdle(std::uint16_t port, int count, LocalServer& server, const std::vector<pid_t>& measured);

// `count` connections opened at once through `port` and held: how many
// reached the server, and how many the other end closed unused (a dial
// behind it failed), `wait` after the last was opened.
struct BurstFigures {
  int reached = 0;
  int closed = 0;
};
BurstFigures measureBurst(std::uint16_t port, int count, LocalServer& server, std::chrono::seconds wait);

}  // namespace bench::share
