#include "net_share_conns.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "fixtures/local_peer.hpp"
#include "proc_stats.hpp"

namespace bench::share {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(const std::vector<double>& sorted, int p) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(p) / 100)];
}

// Waits until the connections before these (and the ends of the short
// ones) are gone, and a moment more for the agents to let them go.
void awaitQuietServer(LocalServer& server) {
  for (const auto until = Clock::now() + 10s; server.open() > 0 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);
}

}  // namespace

base::Result<EchoFigures> measureEcho(std::uint16_t port, int count) {
  const int fd = fixtures::dialLoopback(port);
  if (fd < 0) return base::fail("connect to port " + std::to_string(port) + " failed");
  std::vector<double> us;
  const bool ok = writeAll(fd, "E", 1) && echoRoundTrips(fd, count, 100, us);
  ::close(fd);
  if (!ok || us.empty()) return base::fail("the echoes did not come back whole");
  std::sort(us.begin(), us.end());
  return EchoFigures{percentile(us, 50), percentile(us, 99)};
}

base::Result<double> connectionsPerSecond(std::uint16_t port, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = fixtures::dialLoopback(port);
    if (fd < 0) return base::fail("connection " + std::to_string(i) + " could not be opened");
    std::vector<double> us;
    const bool ok = writeAll(fd, "E", 1) && echoRoundTrips(fd, 1, 0, us);
    ::close(fd);
    if (!ok) return base::fail("connection " + std::to_string(i) + " got no echo");
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

IdleFigures measureIdle(std::uint16_t port, int count, LocalServer& server, const std::vector<pid_t>& measured) {
  IdleFigures f;
  awaitQuietServer(server);
  for (pid_t pid : measured) f.before.push_back(residentKiB(pid));
  const int acceptedBefore = server.accepted();
  // Opened a few at a time: the figure is the memory of open connections,
  // not how a burst of them fares against the listeners' backlogs.
  std::vector<int> held;
  const auto through = [&] { return server.accepted() - acceptedBefore; };
  auto until = Clock::now() + 60s;
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    while (static_cast<int>(held.size()) - through() >= kIdleInFlight && Clock::now() < until)
      std::this_thread::sleep_for(1ms);
    if (const int fd = fixtures::dialLoopback(port); fd >= 0) held.push_back(fd);
  }
  while (through() < static_cast<int>(held.size()) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  f.opened = through();
  std::this_thread::sleep_for(1s);
  for (pid_t pid : measured) f.after.push_back(residentKiB(pid));
  for (int fd : held) ::close(fd);
  return f;
}

BurstFigures measureBurst(std::uint16_t port, int count, LocalServer& server, std::chrono::seconds wait) {
  awaitQuietServer(server);
  const int acceptedBefore = server.accepted();
  std::vector<int> held;
  for (int i = 0; i < count; ++i)
    if (const int fd = fixtures::dialLoopback(port); fd >= 0) held.push_back(fd);
  std::this_thread::sleep_for(wait);
  BurstFigures f;
  f.reached = server.accepted() - acceptedBefore;
  for (int fd : held) {
    // Readable while the server, which never writes to a held connection,
    // is on the other end: the close of a connection whose dial failed.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) ++f.closed;
    ::close(fd);
  }
  return f;
}

}  // namespace bench::share
