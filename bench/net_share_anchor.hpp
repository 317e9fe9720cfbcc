#pragma once
// The anchor the network benchmarks measure against: kernel TCP over
// wireguard-go in two network namespaces (the testkit's pair), at the MTU
// the stand-in gives its nodes, with iperf3 -s on B's tunnel address.
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "net_share_iperf.hpp"
#include "wgnet_testkit/netns_pair.hpp"

namespace bench::share {

struct WgGoAnchor {
  std::unique_ptr<wgtest::NetnsPair> pair;
  std::optional<fixtures::ChildProcess> iperfServer{};  // declared last: stopped before the pair goes

  // iperf3 from A's namespace to B's tunnel address, reading the CPU of
  // both wireguard-go processes (A's first).
  IperfRun run() const;
};

// The pair with its iperf3 -s listening; "skipped: ..." when it cannot be made here.
base::Result<WgGoAnchor> startWgGoAnchor();

}  // namespace bench::share
