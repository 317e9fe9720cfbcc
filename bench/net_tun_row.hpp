#pragma once
// One row of the TUN benchmark: two agents (quarno-agent-host, a process and
// a node each) in TUN mode, each in a network namespace of its own with its
// own quarno0, on a stand-in in this process in a third namespace; kernel
// TCP and ping run between the two TUN addresses. With direct paths the
// figures are taken once both nodes report the other on one; without, the
// packets go through the stand-in's relay. The anchor's row is measured by
// the same steps over wireguard-go.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net_share_iperf.hpp"

namespace bench::tun {

struct RowPlan {
  int seconds = 10;      // each iperf3 run
  int pings = 100;       // at -i 0.2
  int directWait = 120;  // seconds for both nodes to report a direct path
  bool direct = true;    // the stand-in allows direct paths
  bool profile = false;  // perf of both agents during an extra 4-stream run
};

struct PingFigures {
  double p50 = 0, p99 = 0;  // ms
  int answered = 0;
};

struct RowFigures : share::BulkPair {
  std::optional<double> upSeconds;    // from the agents' start to both reporting TUN mode on
  std::optional<double> firstPingMs;  // from both up to the first ping answered
  std::optional<PingFigures> ping;    // at -i 0.2
  std::string pingError;              // why a ping figure is missing
  long rssA = 0, rssB = 0;            // KiB, idle, once the path is settled, before the runs
  std::string paths;                  // the nodes' paths once the runs ended
  long long udpDropsA = -1, udpDropsB = -1;
  std::filesystem::path profileA, profileB;  // perf data, with `profile`
};

// Where a row's traffic runs: the command line that enters A's namespace,
// B's address there and the processes whose CPU counts.
struct Ends {
  std::vector<std::string> prefixA;
  std::string addressB;
  std::vector<pid_t> measured;  // A's first, then B's
};

// The first ping from A answered, in ms from the call, ping's own start included.
base::Result<double> firstPing(const Ends& ends);
// `count` pings at -i 0.2 from A to B.
base::Result<PingFigures> pingSeries(const Ends& ends, int count);
// Idle RSS once settled, the bulk runs, then the ping series, into `f`.
void measureTraffic(RowFigures& f, const Ends& ends, const RowPlan& plan);

// The agents' row in `dir`; `error` tells why nothing was measured (also "skipped: ...").
RowFigures measureAgents(const std::filesystem::path& dir, const RowPlan& plan);
// The anchor's row: the same steps over wireguard-go.
RowFigures measureWireguardGo(const RowPlan& plan);

}  // namespace bench::tun
