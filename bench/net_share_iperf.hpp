#pragma once
// iperf3 runs of the share benchmark: the client run to its end and read
// from its --json report, while the CPU time of the processes that carry
// the traffic is taken from /proc around it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace bench::share {

// What one run moved and what it cost.
struct IperfFigures {
  double gbit = 0;                      // received, as iperf3 counts it
  double gib = 0;                       // received
  std::vector<double> cpu;              // CPU-s/GiB of each process asked for, in order
  double clientCPU = 0, serverCPU = 0;  // iperf3's own CPU-s/GiB, from its report
};

struct IperfRun {
  std::vector<std::string> prefix{};  // e.g. `ip netns exec NS`; empty: run here
  std::string host;
  int port = 5201;
  int streams = 1;
  int seconds = 10;
  std::vector<pid_t> measured{};  // whose CPU is read around the run
};

// The run to its end; fails with iperf3's own error when it reports one.
base::Result<IperfFigures> runIperf(const IperfRun& run);

// The two measured runs of one path: 1 and 4 streams of `seconds` each.
struct BulkPair {
  std::string error;  // empty when measured
  IperfFigures one, four;
};
// After a short unmeasured run that settles handshakes and windows.
void measureBulk(BulkPair& f, IperfRun run, int seconds);

}  // namespace bench::share
