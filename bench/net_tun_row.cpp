#include "net_tun_row.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "net_share_anchor.hpp"
#include "net_share_hub.hpp"
#include "net_share_netns.hpp"
#include "net_share_rig.hpp"
#include "perf_profile.hpp"
#include "ping_times.hpp"
#include "proc_stats.hpp"

namespace bench::tun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using share::Place;

constexpr std::uint16_t kIperfPort = 5201;
constexpr const char* kPool = "100.64.0.0/24";
constexpr auto kTunUpWait = 60s;  // beyond the host's own 30 s for the switch

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The stand-in's ids of the two nodes, in the order they registered.
const std::vector<std::string> kNodes = {"node-1", "node-2"};

// An agent's TUN address, from its host's line on the switch.
base::Result<std::string> awaitTunUp(fixtures::ChildProcess& agent) {
  auto line = agent.awaitJSON(
      [](const boost::json::object& o) { return o.contains("net_tun") || o.contains("net_tun_error"); }, kTunUpWait);
  if (!line) return base::fail("no TUN switch: " + line.error().text());
  if (const auto* e = line->if_contains("net_tun_error")) return base::fail(std::string(e->as_string()));
  const auto& info = line->at("net_tun").as_object();
  if (!info.contains("active") || !info.at("active").as_bool()) return base::fail("TUN mode is not active");
  return std::string(info.at("ip").as_string());
}

// Everything of the row that runs: stopped in the reverse order, before the namespaces go.
struct TunRig : share::Hub {
  std::optional<fixtures::ChildProcess> iperfServer;
  std::optional<fixtures::ChildProcess> agentB, agentA;
};

void profileBoth(RowFigures& f, const Ends& ends, const std::filesystem::path& dir, int seconds) {
  f.profileA = dir / "perf-A.data";
  f.profileB = dir / "perf-B.data";
  auto perfA = bench::startPerfRecord(ends.measured[0], f.profileA);
  auto perfB = bench::startPerfRecord(ends.measured[1], f.profileB);
  (void)share::runIperf(
      {.prefix = ends.prefixA, .host = ends.addressB, .port = kIperfPort, .streams = 4, .seconds = seconds});
  bench::stopPerfRecord(perfA);
  bench::stopPerfRecord(perfB);
}

}  // namespace

base::Result<double> firstPing(const Ends& ends) {
  const auto from = Clock::now();
  // Every 10 ms until the first answer, within 10 s.
  const auto run = fixtures::runShell(joined(ends.prefixA) + " ping -n -c 1 -w 10 -i 0.01 " + ends.addressB, 20s);
  if (run.exit != 0) return base::fail("no ping answered within 10 s: " + run.output.substr(0, 300));
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

base::Result<PingFigures> pingSeries(const Ends& ends, int count) {
  const auto run =
      fixtures::runShell(joined(ends.prefixA) + " ping -n -c " + std::to_string(count) + " -i 0.2 " + ends.addressB,
                         std::chrono::seconds(count / 5 + 30));
  const auto times = bench::pingTimes(run.output);
  if (times.empty()) return base::fail("ping: " + run.output.substr(0, 300));
  return PingFigures{bench::percentile(times, 0.5), bench::percentile(times, 0.99), static_cast<int>(times.size())};
}

void measureTraffic(RowFigures& f, const Ends& ends, const RowPlan& plan) {
  std::this_thread::sleep_for(2s);  // the start-up's work and allocations settle
  f.rssA = bench::residentKiB(ends.measured[0]);
  f.rssB = bench::residentKiB(ends.measured[1]);
  share::measureBulk(f, {.prefix = ends.prefixA, .host = ends.addressB, .port = kIperfPort, .measured = ends.measured},
                     plan.seconds);
  if (auto ping = pingSeries(ends, plan.pings))
    f.ping = *ping;
  else
    f.pingError = ping.error().text();
}

RowFigures measureAgents(const std::filesystem::path& dir, const RowPlan& plan) {
  RowFigures f;
  TunRig rig;
  // Every node of the pool may open flows to every other: the filter lets in what the rules allow.
  service::NetScript script{.pool = kPool,
                            .mtu = kStandInMTU,
                            .punch = plan.direct,
                            .tun = true,
                            .acl = {{.ID = "bench", .Src = {kPool}, .Proto = "any"}},
                            .stunResponder = plan.direct};
  if (auto hub = share::startHub(rig, dir, std::move(script)); !hub) {
    f.error = hub.error().text();
    return f;
  }
  auto iperfServer = share::startIperfServer(*rig.ns, Place::Owner, dir, kIperfPort);
  if (!iperfServer) {
    f.error = iperfServer.error().text();
    return f;
  }
  rig.iperfServer.emplace(std::move(*iperfServer));

  const share::ShareLink link{rig.standIn->url(), rig.caPath};
  const auto started = Clock::now();
  auto b = share::startNetAgent(dir, "B", link, rig.ns->exec(Place::Owner), {"--net-tun-up"});
  auto a = share::startNetAgent(dir, "A", link, rig.ns->exec(Place::User), {"--net-tun-up"});
  if (!a || !b) {
    f.error = "agents: " + (a ? b.error() : a.error()).text();
    return f;
  }
  rig.agentB.emplace(std::move(*b));
  rig.agentA.emplace(std::move(*a));
  auto upB = awaitTunUp(*rig.agentB);
  auto upA = awaitTunUp(*rig.agentA);
  if (!upA || !upB) {
    f.error = std::string("TUN mode: ") + (upA ? "B: " + upB.error().text() : "A: " + upA.error().text());
    return f;
  }
  f.upSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const Ends ends{.prefixA = rig.ns->exec(Place::User),
                  .addressB = *upB,
                  .measured = {rig.agentA->pid(), rig.agentB->pid(), ::getpid()}};
  auto first = firstPing(ends);
  if (!first) {
    f.error = first.error().text();
    return f;
  }
  f.firstPingMs = *first;

  if (plan.direct) {
    if (auto direct = share::awaitPaths(*rig.standIn, kNodes, "direct", std::chrono::seconds(plan.directWait));
        !direct) {
      f.error = direct.error().text();
      return f;
    }
  }
  measureTraffic(f, ends, plan);
  // Without direct paths the nodes send no path reports.
  for (const auto& node : kNodes)
    f.paths += (f.paths.empty() ? "" : "; ") + node + " " +
               (plan.direct ? share::pathsText(*rig.standIn, node) : std::string("relay (no direct paths granted)"));
  f.udpDropsA = share::udpReceiveDrops(*rig.ns, Place::User);
  f.udpDropsB = share::udpReceiveDrops(*rig.ns, Place::Owner);
  if (f.error.empty() && plan.profile) profileBoth(f, ends, dir, std::min(plan.seconds, 5));
  return f;
}

RowFigures measureWireguardGo(const RowPlan& plan) {
  RowFigures f;
  auto anchor = share::startWgGoAnchor();
  if (!anchor) {
    f.error = anchor.error().text();
    return f;
  }
  const auto run = anchor->run();
  const Ends ends{.prefixA = run.prefix, .addressB = run.host, .measured = run.measured};
  auto first = firstPing(ends);
  if (!first) {
    f.error = first.error().text();
    return f;
  }
  f.firstPingMs = *first;
  measureTraffic(f, ends, plan);
  return f;
}

}  // namespace bench::tun
