#pragma once
// The share benchmark's direct row: the same two agents and shares as the
// relay row, each agent in a network namespace of its own, the two joined by
// a veth, and the stand-in (in this process, in a third namespace) allowing
// direct paths with its STUN responder on. The figures are taken once both
// nodes report the other on a direct path; then one agent's direct socket is
// made to drop everything and the fall-back to the relay is timed.
#include <filesystem>
#include <optional>
#include <string>

#include "net_share_conns.hpp"
#include "net_share_iperf.hpp"

namespace bench::share {

struct DirectPlan {
  int seconds = 10;      // each iperf3 run
  int echoes = 2000;     // 64-byte round trips
  int directWait = 120;  // seconds for both nodes to report a direct path
  bool profile = false;  // perf of the sending agent during an extra 1-stream run
};

// One agent's packet counters when its direct socket was made to drop everything.
struct AgentTraffic {
  long long directTx = 0, relayTx = 0, relayRx = 0;
};

struct DirectFigures : BulkPair {
  std::optional<EchoFigures> echo;
  std::string echoError;
  std::optional<double> punchToDirect;       // seconds from the first "net_punch" to both reports "direct"
  std::string pathAfterRuns;                 // the nodes' paths once the runs ended
  long long udpDropsA = -1, udpDropsB = -1;  // datagrams the namespaces dropped for a full receive buffer
  std::optional<double> blackholeToRelay;    // seconds from the blackhole to the other side's report "relay"
  std::string blackholeError;
  std::optional<EchoFigures> relayEcho;  // through the relay once the direct path was given up
  std::optional<AgentTraffic> trafficA, trafficB;
  std::filesystem::path profile;  // the sending agent's (A's) perf data
};

// The row in `dir`; `error` tells why nothing was measured (also "skipped: ...").
DirectFigures measureDirect(const std::filesystem::path& dir, const DirectPlan& plan);

}  // namespace bench::share
