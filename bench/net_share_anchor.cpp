#include "net_share_anchor.hpp"

#include <chrono>
#include <thread>

#include "net_standin.hpp"

namespace bench::share {

using namespace std::chrono_literals;

IperfRun WgGoAnchor::run() const {
  return {.prefix = {"/usr/sbin/ip", "netns", "exec", pair->ns(wgtest::A)},
          .host = wgtest::NetnsPair::tunnelIP(wgtest::B),
          .measured = {pair->peerPid(wgtest::A), pair->peerPid(wgtest::B)}};
}

base::Result<WgGoAnchor> startWgGoAnchor() {
  if (auto why = wgtest::NetnsPair::unavailable(true); !why.empty()) return base::fail("skipped: " + why);
  auto pair = wgtest::NetnsPair::create(QN_WG_PEER_PATH, {.kind = wgtest::Kind::WireguardGo},
                                        {.kind = wgtest::Kind::WireguardGo}, kStandInMTU);
  if (!pair) return base::fail("namespaces: " + pair.error().text());
  WgGoAnchor anchor{.pair = std::move(*pair)};
  auto& ns = *anchor.pair;
  auto server = ns.spawn(wgtest::B, "iperf3 -s -p 5201 --logfile /dev/null");
  if (!server) return base::fail("iperf3 -s: " + server.error().text());
  anchor.iperfServer.emplace(std::move(*server));
  for (int i = 0; i < 50 && ns.run(wgtest::B, "ss -ltn | grep -q ':5201 '").exit != 0; ++i)
    std::this_thread::sleep_for(100ms);
  return anchor;
}

}  // namespace bench::share
