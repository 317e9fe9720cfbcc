#pragma once
// The test program's own flags, taken out before the desktop's arguments:
//   --user-ctl PATH     the per-user control socket
//   --system-ctl PATH   the system service's control socket
//   --euid N            the effective user id the network pages assume
//   --service-every-ms N  the interval of the detection loop
//   --key-in-use-ms N   how long the agent's key may be refused as in use before that is fatal
//   --net-preparing-ms N  how long after connecting a missing private network reads as "preparing"
//   --net-tun-ready-ms N  how long the own agent's TUN switch waits for its node to be ready
//   --discard-events    events are dropped at the shell (benchmarks)
//   --keep-open         the end of input does not close the window; a signal ends the program
// Everything else goes on to the desktop's entry unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

struct StdioArgs {
  std::string userCtl;
  std::string systemCtl;
  int euid = -1;
  std::optional<std::chrono::milliseconds> serviceEvery;
  std::optional<std::chrono::milliseconds> keyInUse;
  std::optional<std::chrono::milliseconds> netPreparing;
  std::optional<std::chrono::milliseconds> netTunReady;
  bool discardEvents = false;
  bool keepOpen = false;
  std::vector<std::string> rest;
};

base::Result<StdioArgs> parseStdioArgs(const std::vector<std::string>& args);
