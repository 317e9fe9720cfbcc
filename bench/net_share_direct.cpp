#include "net_share_direct.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "loopback_server.hpp"
#include "net_share_hub.hpp"
#include "net_share_netns.hpp"
#include "net_share_rig.hpp"
#include "perf_profile.hpp"
#include "service/service.hpp"

namespace bench::share {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kIperfPort = 5201;
// The owner registers first: its shares exist before the user starts.
constexpr const char* kOwnerNode = "node-1";
constexpr const char* kUserNode = "node-2";

// When the first "net_punch_req" reached the stand-in on either agent's
// link; the stand-in answers it at once with "net_punch" to both nodes.
class FirstPunch {
 public:
  explicit FirstPunch(service::Server& server) {
    for (int link : {1, 2}) watchers_.emplace_back([this, &server, link] { watch(server, link); });
  }
  ~FirstPunch() {
    stop_ = true;
    for (auto& t : watchers_) t.join();
  }
  FirstPunch(const FirstPunch&) = delete;
  FirstPunch& operator=(const FirstPunch&) = delete;

  std::optional<Clock::time_point> at() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  void watch(service::Server& server, int link) {
    std::optional<service::Connection> conn;
    while (!stop_ && !conn)
      if (auto c = server.connection(link, 200ms)) conn.emplace(*c);
    while (!stop_ && conn && !conn->closed()) {
      if (!conn->nextOfType("net_punch_req", 200ms)) continue;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      if (!first_ || now < *first_) first_ = now;
      return;
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::optional<Clock::time_point> first_;
  std::vector<std::thread> watchers_;
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// quarno-agent-host's SIGUSR2 turns its direct socket's blackhole on or off
// and prints the node's counters of that moment.
base::Result<AgentTraffic> toggleBlackhole(fixtures::ChildProcess& agent) {
  if (auto sent = agent.signal(SIGUSR2); !sent) return base::fail(sent.error());
  auto line = agent.awaitJSON([](const boost::json::object& o) { return o.contains("net_blackhole"); }, 10s);
  if (!line) return base::fail("no blackhole line: " + line.error().text());
  auto count = [&](const char* key) { return line->contains(key) ? line->at(key).to_number<long long>() : 0; };
  return AgentTraffic{count("direct_tx"), count("relay_tx"), count("relay_rx")};
}

// Everything of the row that runs: stopped in the order below, before the namespaces go.
struct DirectRig : Hub {
  std::optional<fixtures::ChildProcess> iperfServer;
  std::optional<LocalServer> echoServer;
  std::optional<ShareAgents> agents;

  ~DirectRig() {
    if (agents) {
      (void)agents->user.stop();
      (void)agents->owner.stop();
    }
    if (iperfServer) (void)iperfServer->stop();
    echoServer.reset();
    standIn.reset();
  }
};

// Waits until both nodes report the other on a direct path; the seconds
// since the first punch.
base::Result<double> awaitDirect(service::Server& server, const FirstPunch& punch, int wait) {
  if (auto direct = awaitPaths(server, {kOwnerNode, kUserNode}, "direct", std::chrono::seconds(wait)); !direct)
    return base::fail(direct.error());
  const auto done = Clock::now();
  const auto first = punch.at();
  if (!first) return base::fail("direct without a punch request seen");
  return std::chrono::duration<double>(done - *first).count();
}

void measureFallback(DirectFigures& f, DirectRig& rig, const DirectPlan& plan) {
  auto a = toggleBlackhole(rig.agents->user);
  if (!a) {
    f.blackholeError = a.error().text();
    return;
  }
  f.trafficA = *a;
  const auto from = Clock::now();
  const auto relay = [](const service::NetStatusRecord& r) { return allPaths(r, "relay"); };
  if (auto st = rig.standIn->awaitNetStatus(kOwnerNode, relay, 120s); !st) {
    f.blackholeError = "the owner's report stayed " + pathsText(*rig.standIn, kOwnerNode);
  } else {
    f.blackholeToRelay = secondsSince(from);
    const auto port = rig.agents->echoAccess;
    auto echo = rig.ns->within(Place::User, [&] { return measureEcho(port, std::min(plan.echoes, 500)); });
    if (echo)
      f.relayEcho = *echo;
    else
      f.blackholeError = "echo after the fall-back: " + echo.error().text();
  }
  // The owner's counters; its own blackhole no longer matters.
  if (auto b = toggleBlackhole(rig.agents->owner)) f.trafficB = *b;
}

}  // namespace

DirectFigures measureDirect(const std::filesystem::path& dir, const DirectPlan& plan) {
  DirectFigures f;
  DirectRig rig;
  if (auto hub = startHub(rig, dir, service::NetScript{.mtu = kStandInMTU, .punch = true, .stunResponder = true});
      !hub) {
    f.error = hub.error().text();
    return f;
  }
  auto iperfServer = startIperfServer(*rig.ns, Place::Owner, dir, kIperfPort, "127.0.0.1");
  if (!iperfServer) {
    f.error = iperfServer.error().text();
    return f;
  }
  rig.iperfServer.emplace(std::move(*iperfServer));
  auto echoPort = rig.ns->within(Place::Owner, [&]() -> base::Result<std::uint16_t> {
    rig.echoServer.emplace();
    return rig.echoServer->port();
  });
  if (!echoPort) {
    f.error = "echo server: " + echoPort.error().text();
    return f;
  }

  FirstPunch punch(*rig.standIn);
  auto agents = startShareAgents(dir, {rig.standIn->url(), rig.caPath}, {.iperf = kIperfPort, .echo = *echoPort},
                                 {.owner = rig.ns->exec(Place::Owner), .user = rig.ns->exec(Place::User)});
  if (!agents) {
    f.error = agents.error().text();
    return f;
  }
  rig.agents.emplace(std::move(*agents));
  auto direct = awaitDirect(*rig.standIn, punch, plan.directWait);
  if (!direct) {
    f.error = direct.error().text();
    return f;
  }
  f.punchToDirect = *direct;

  const pid_t a = rig.agents->user.pid(), b = rig.agents->owner.pid();
  IperfRun run{
      .prefix = rig.ns->exec(Place::User), .host = "127.0.0.1", .port = rig.agents->iperfAccess, .measured = {a, b}};
  measureBulk(f, run, plan.seconds);
  const auto echoAccess = rig.agents->echoAccess;
  auto echo = rig.ns->within(Place::User, [&] { return measureEcho(echoAccess, plan.echoes); });
  if (echo)
    f.echo = *echo;
  else
    f.echoError = echo.error().text();
  f.pathAfterRuns = "owner " + pathsText(*rig.standIn, kOwnerNode) + ", user " + pathsText(*rig.standIn, kUserNode);
  f.udpDropsA = udpReceiveDrops(*rig.ns, Place::User);
  f.udpDropsB = udpReceiveDrops(*rig.ns, Place::Owner);

  if (f.error.empty() && plan.profile) {
    f.profile = dir / "perf-direct-A.data";
    auto perf = bench::startPerfRecord(a, f.profile);
    run.streams = 1;
    run.seconds = std::min(plan.seconds, 5);
    (void)runIperf(run);
    bench::stopPerfRecord(perf);
  }
  measureFallback(f, rig, plan);
  return f;
}

}  // namespace bench::share
