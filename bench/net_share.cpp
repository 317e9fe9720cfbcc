// A device's share reached through another device's access listener, over
// the stand-in's relay and over a direct path, against kernel TCP over
// wireguard-go, in one run:
//   (a) two agents (quarno-agent-host, a process and a node each) on the
//       stand-in (quarno-devservice --net) over TLS links; the stand-in grants
//       no direct paths, so their packets go through its relay. B shares a
//       local iperf3 -s and a local echo server; A opens an access listener
//       on loopback to each, and this program's clients use those;
//   (b) iperf3 across two network namespaces joined by wireguard-go, at the
//       MTU the stand-in gives its nodes;
//   (c) the agents of (a), each in a network namespace of its own, the two
//       joined by a veth, on a stand-in in this process (in a third
//       namespace) that allows direct paths and answers STUN. Measured once
//       both nodes report the other on a direct path.
// Figures: iperf3 with 1 and 4 streams (Gbit/s, the CPU per GiB of A and B
// beside wireguard-go's on each side) and 64-byte echoes (p50/p99) through
// (a) and (c); through (a) only: short connections per second and the
// memory per idle connection of A and B, each beside the local server
// reached straight; for (c): the time from the first punch to "direct" on
// both sides, and from A's direct socket dropping everything to B's report
// of "relay".
//
//   bench_net_share [--seconds S (10)] [--echoes N (2000)] [--conns N (1000)] [--idle N (1000)]
//                   [--direct-wait S (120)] [--rows LETTERS (abc)] [--no-profile] [--keep-profile DIR]
//
// With perf installed, A and B are profiled (cpu-clock, call graphs) during
// an extra 1-stream run after the measured ones of (a), and A during one of
// (c), and the top entries of each are printed; --keep-profile copies the
// data to DIR for `perf report -i`.
// (b) and (c) need root and network namespaces, (b) wireguard-go too;
// without them they are skipped with the reason, and so is (c) when no
// direct path comes up within --direct-wait.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_flags.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "loopback_server.hpp"
#include "net_share_anchor.hpp"
#include "net_share_conns.hpp"
#include "net_share_direct.hpp"
#include "net_share_iperf.hpp"
#include "net_share_rig.hpp"
#include "perf_profile.hpp"
#include "proc_stats.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bench::share;

constexpr double kIdleTargetKiB = 64;
constexpr auto kBurstWait = 25s;  // beyond the access listener's 20 s limit on a dial

struct Plan {
  int seconds = 10;
  int echoes = 2000;
  int conns = 1000;
  int idle = 1000;
  int directWait = 120;
  std::string rows = "abc";  // the rows to measure
  bool profile = true;
  std::string keepProfile;
};

// Through the share: everything but the anchor.
struct ShareFigures : BulkPair {
  double standInOne = 0, standInFour = 0;  // CPU-s/GiB
  std::optional<EchoFigures> echo, directEcho;
  std::optional<double> cps, directCPS;
  std::string connError;
  IdleFigures idle;
  BurstFigures burst;
  std::filesystem::path profileA, profileB;
};

// The figure, or nothing with the first failure kept in `firstError`.
template <typename T>
std::optional<T> kept(base::Result<T> r, const std::string& what, std::string& firstError) {
  if (r) return std::move(*r);
  if (firstError.empty()) firstError = what + ": " + r.error().text();
  return std::nullopt;
}

// This process holds both ends of 1,000 connections (its clients and its
// local server), and the agents it starts inherit the limit: the usual soft
// limit of 1,024 descriptors is too few.
// The machine's load, which the figures depend on.
void printLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

ShareFigures measureShare(const fixtures::TempDir& dir, const Plan& plan) {
  ShareFigures f;
  bench::LocalServer server;
  auto iperfPort = fixtures::freeLoopbackPort();
  if (!iperfPort) {
    f.error = "no free loopback port";
    return f;
  }
  auto iperfServer = fixtures::ChildProcess::start({.program = fixtures::findProgram("iperf3"),
                                                    .args = {"-s", "-B", "127.0.0.1", "-p", std::to_string(*iperfPort),
                                                             "--logfile", (dir / "iperf3-s.log").string()},
                                                    .env = fixtures::inheritEnv({"PATH"}),
                                                    .stderrPath = dir / "iperf3-s.err"});
  if (!iperfServer || !fixtures::awaitPort(*iperfPort, 10s)) {
    f.error = "iperf3 -s did not start";
    return f;
  }
  auto rig = startShareRig(dir.path(), {.iperf = *iperfPort, .echo = server.port()});
  if (!rig) {
    f.error = rig.error().text();
    return f;
  }
  const pid_t a = rig->agents.user.pid(), b = rig->agents.owner.pid();
  IperfRun run{.host = "127.0.0.1", .port = rig->agents.iperfAccess, .measured = {a, b, rig->standIn.process.pid()}};
  measureBulk(f, run, plan.seconds);
  if (f.error.empty()) {
    f.standInOne = f.one.cpu[2];
    f.standInFour = f.four.cpu[2];
  }

  f.echo = kept(measureEcho(rig->agents.echoAccess, plan.echoes), "echo", f.connError);
  f.directEcho = kept(measureEcho(server.port(), plan.echoes), "direct echo", f.connError);
  f.cps = kept(connectionsPerSecond(rig->agents.echoAccess, plan.conns), "connections", f.connError);
  f.directCPS = kept(connectionsPerSecond(server.port(), plan.conns), "direct connections", f.connError);
  f.idle = measureIdle(rig->agents.echoAccess, plan.idle, server, {a, b});
  f.burst = measureBurst(rig->agents.echoAccess, plan.idle, server, kBurstWait);

  if (f.error.empty() && plan.profile) {
    f.profileA = dir / "perf-A.data";
    f.profileB = dir / "perf-B.data";
    auto perfA = bench::startPerfRecord(a, f.profileA);
    auto perfB = bench::startPerfRecord(b, f.profileB);
    run.streams = 1;
    run.seconds = std::min(plan.seconds, 5);
    (void)runIperf(run);
    bench::stopPerfRecord(perfA);
    bench::stopPerfRecord(perfB);
  }
  (void)rig->agents.user.stop();
  (void)rig->agents.owner.stop();
  (void)rig->standIn.process.stop();
  (void)iperfServer->stop();
  return f;
}

BulkPair measureAnchor(const Plan& plan) {
  BulkPair f;
  auto anchor = startWgGoAnchor();
  if (!anchor) {
    f.error = anchor.error().text();
    return f;
  }
  (void)anchor->pair->run(wgtest::A, "ping -c 1 -W 5 " + wgtest::NetnsPair::tunnelIP(wgtest::B));
  measureBulk(f, anchor->run(), plan.seconds);
  return f;
}

void printBulk(const ShareFigures& a, const BulkPair& b, const DirectFigures& c) {
  std::printf("\n%-50s %10s %10s %10s %8s %8s\n", "", "(a) relay", "(b) wg-go", "(c) direct", "(a)/(b)", "(c)/(b)");
  auto row = [&](const char* what, double x, double y, double z) {
    char xs[32] = "-", ys[32] = "-", zs[32] = "-";
    if (a.error.empty()) std::snprintf(xs, sizeof xs, "%10.3f", x);
    if (b.error.empty()) std::snprintf(ys, sizeof ys, "%10.3f", y);
    if (c.error.empty()) std::snprintf(zs, sizeof zs, "%10.3f", z);
    std::printf("%-50s %10s %10s %10s %8s %8s\n", what, xs, ys, zs,
                a.error.empty() && b.error.empty() ? bench::ratio(x, y).c_str() : "-",
                c.error.empty() && b.error.empty() ? bench::ratio(z, y).c_str() : "-");
  };
  auto at = [](const IperfFigures& f, std::size_t i) { return i < f.cpu.size() ? f.cpu[i] : 0.0; };
  row("iperf3, 1 stream, Gbit/s", a.one.gbit, b.one.gbit, c.one.gbit);
  // One stream cannot beat its window over its round trip; the echo's p50
  // stands in for the round trip under no load.
  for (const auto& [name, figures, echo] : {std::tuple{"(a)", &a.error, &a.echo}, std::tuple{"(c)", &c.error, &c.echo}})
    if (figures->empty() && *echo)
      std::printf("  W/RTT for %s, 1 stream: %.3f Gbit/s (window 1 MiB / echo p50 %.1f us)\n", name,
                  bench::kStackWindowBytes * 8 / ((*echo)->p50 / 1e6) / 1e9, (*echo)->p50);
  row("iperf3, 4 streams, Gbit/s", a.four.gbit, b.four.gbit, c.four.gbit);
  row("CPU-s/GiB, agent A / wireguard-go A, 1 stream", at(a.one, 0), at(b.one, 0), at(c.one, 0));
  row("CPU-s/GiB, agent B / wireguard-go B, 1 stream", at(a.one, 1), at(b.one, 1), at(c.one, 1));
  row("CPU-s/GiB, agent A / wireguard-go A, 4 streams", at(a.four, 0), at(b.four, 0), at(c.four, 0));
  row("CPU-s/GiB, agent B / wireguard-go B, 4 streams", at(a.four, 1), at(b.four, 1), at(c.four, 1));
  row("iperf3 client's own CPU-s/GiB, 1 stream", a.one.clientCPU, b.one.clientCPU, c.one.clientCPU);
  row("iperf3 server's own CPU-s/GiB, 1 stream", a.one.serverCPU, b.one.serverCPU, c.one.serverCPU);
  std::printf(
      "  (b)'s kernel TCP and tunnel interface work is counted in iperf3's processes and in\n"
      "  softirq time, not in wireguard-go's; (a)'s and (c)'s TCP over the network runs inside the agents)\n");
  if (a.error.empty())
    std::printf("stand-in (a), apart: %.3f CPU-s/GiB with 1 stream, %.3f with 4\n", a.standInOne, a.standInFour);
  if (!a.error.empty()) std::printf("(a) %s\n", a.error.c_str());
  if (!b.error.empty()) std::printf("(b) %s\n", b.error.c_str());
  if (!c.error.empty()) std::printf("(c) %s\n", c.error.c_str());
}

void printDirectPath(const DirectFigures& c) {
  if (!c.punchToDirect) return;  // the row never got its direct path
  std::printf("\n(c) direct path:\n");
  std::printf("  first punch -> \"direct\" in both nodes' reports: %.2f s\n", *c.punchToDirect);
  if (c.echo)
    std::printf("  echo of 64 bytes through A->B: p50 %.1f us, p99 %.1f us\n", c.echo->p50, c.echo->p99);
  else
    std::printf("  echo: %s\n", c.echoError.c_str());
  std::printf("  paths after the runs: %s\n", c.pathAfterRuns.c_str());
  std::printf("  UDP datagrams dropped for a full receive buffer by then: A's namespace %lld, B's %lld\n", c.udpDropsA,
              c.udpDropsB);
  if (c.blackholeToRelay)
    std::printf("  A's direct socket blackholed -> \"relay\" in B's report: %.2f s\n", *c.blackholeToRelay);
  if (c.relayEcho)
    std::printf("  echo through the relay after that: p50 %.1f us, p99 %.1f us\n", c.relayEcho->p50, c.relayEcho->p99);
  if (!c.blackholeError.empty()) std::printf("  blackhole: %s\n", c.blackholeError.c_str());
  for (const auto& [name, t] : {std::pair{"A", &c.trafficA}, std::pair{"B", &c.trafficB}})
    if (*t)
      std::printf("  agent %s's packets up to its blackhole: %lld sent direct, %lld relay frames sent, %lld received\n",
                  name, (*t)->directTx, (*t)->relayTx, (*t)->relayRx);
}

void printConns(const ShareFigures& a, const Plan& plan) {
  if (a.idle.after.empty()) return;  // the agents never came up
  std::printf("\n%-50s %12s %12s\n", "", "through A->B", "local");
  auto row = [](const char* what, std::optional<double> x, std::optional<double> y, const char* fmt) {
    char xs[32] = "-", ys[32] = "-";
    if (x) std::snprintf(xs, sizeof xs, fmt, *x);
    if (y) std::snprintf(ys, sizeof ys, fmt, *y);
    std::printf("%-50s %12s %12s\n", what, xs, ys);
  };
  auto p = [](const std::optional<EchoFigures>& e, bool p99) {
    return e ? std::optional<double>(p99 ? e->p99 : e->p50) : std::nullopt;
  };
  row("echo of 64 bytes, p50 us", p(a.echo, false), p(a.directEcho, false), "%12.1f");
  row("echo of 64 bytes, p99 us", p(a.echo, true), p(a.directEcho, true), "%12.1f");
  char what[64];
  std::snprintf(what, sizeof what, "connections per second, %d short ones", plan.conns);
  row(what, a.cps, a.directCPS, "%12.0f");
  if (!a.connError.empty()) std::printf("  %s\n", a.connError.c_str());

  const auto& idle = a.idle;
  if (idle.after.size() == 2)
    std::printf(
        "\nidle connections through A->B: %d of %d open\n"
        "  agent A RSS %ld -> %ld KiB = %.1f KiB per connection\n"
        "  agent B RSS %ld -> %ld KiB = %.1f KiB per connection\n",
        idle.opened, plan.idle, idle.before[0], idle.after[0], idle.perConnKiB(0), idle.before[1], idle.after[1],
        idle.perConnKiB(1));
  std::printf(
      "%d connections opened at once through A->B and held: %d reached B's local server, %d closed unused by A\n"
      "  within %lld s (the idle ones above were opened %d at a time)\n",
      plan.idle, a.burst.reached, a.burst.closed, static_cast<long long>(kBurstWait.count()), kIdleInFlight);
}

void printTargets(const ShareFigures& a, const BulkPair& b, const DirectFigures& c) {
  auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("\ntargets:\n");
  if (c.error.empty() && b.error.empty()) {
    for (const auto& [name, x, y] : {std::tuple{"1 stream", &c.one, &b.one}, std::tuple{"4 streams", &c.four, &b.four}})
      std::printf("  (c) %-9s: Gbit/s >= 2x wireguard-go's %s (%s); CPU per GiB <= wireguard-go's: A %s, B %s\n", name,
                  met(x->gbit >= 2 * y->gbit), bench::ratio(x->gbit, y->gbit).c_str(), met(x->cpu[0] <= y->cpu[0]),
                  met(x->cpu[1] <= y->cpu[1]));
  } else {
    std::printf("  (c) against wireguard-go: not measured on both paths\n");
  }
  if (a.error.empty() && b.error.empty()) {
    for (const auto& [name, x, y] : {std::tuple{"1 stream", &a.one, &b.one}, std::tuple{"4 streams", &a.four, &b.four}})
      std::printf("  (a) %-9s: Gbit/s >= wireguard-go's %s (%s); CPU per GiB <= wireguard-go's: A %s, B %s\n", name,
                  met(x->gbit >= y->gbit), bench::ratio(x->gbit, y->gbit).c_str(), met(x->cpu[0] <= y->cpu[0]),
                  met(x->cpu[1] <= y->cpu[1]));
  } else {
    std::printf("  (a) against wireguard-go: not measured on both paths\n");
  }
  if (a.idle.opened > 0)
    std::printf("  under %.0f KiB per idle connection: A %s (%.1f), B %s (%.1f)\n", kIdleTargetKiB,
                met(a.idle.perConnKiB(0) < kIdleTargetKiB), a.idle.perConnKiB(0),
                met(a.idle.perConnKiB(1) < kIdleTargetKiB), a.idle.perConnKiB(1));
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  bench::parseFlags(argc, argv,
                    {.counts = {{"--seconds", &plan.seconds},
                                {"--echoes", &plan.echoes},
                                {"--conns", &plan.conns},
                                {"--idle", &plan.idle},
                                {"--direct-wait", &plan.directWait}},
                     .texts = {{"--rows", &plan.rows}, {"--keep-profile", &plan.keepProfile}},
                     .offs = {{"--no-profile", &plan.profile}}});
  if (fixtures::findProgram("iperf3").empty()) {
    std::printf("net share bench skipped: iperf3 is not installed\n");
    return 0;
  }
  plan.profile = plan.profile && bench::perfInstalled();
  raiseDescriptorLimit();
  auto dir = fixtures::TempDir::create("quarno-net-share");
  if (!dir) {
    std::fprintf(stderr, "bench_net_share: temporary folder: %s\n", dir.error().text().c_str());
    return 1;
  }

  std::printf("Net share: iperf3 -t %d per run, %d echoes of 64 bytes, %d short connections, %d idle ones, MTU %d\n",
              plan.seconds, plan.echoes, plan.conns, plan.idle, bench::kStandInMTU);
  std::printf(
      "(a) iperf3 -> A's access listener -> A's node -> stand-in relay (TLS links) -> B's node -> B's share\n"
      "    -> iperf3 -s on B's loopback\n"
      "(b) kernel TCP over wireguard-go in two network namespaces\n"
      "(c) iperf3 -> A's access listener -> A's node -> veth between A's and B's namespaces -> B's node\n"
      "    -> B's share -> iperf3 -s on B's loopback; the links go to a stand-in in a third namespace\n");
  printLoad("at the start");
  std::fflush(stdout);
  // A row left out says so where its figures would stand.
  auto row = [&](char letter, auto measure) {
    decltype(measure()) f;
    if (plan.rows.find(letter) == std::string::npos)
      f.error = "not measured (--rows)";
    else
      f = measure();
    return f;
  };
  const auto a = row('a', [&] { return measureShare(*dir, plan); });
  const auto b = row('b', [&] { return measureAnchor(plan); });
  const auto c = row('c', [&] {
    return measureDirect(
        dir->path() / "direct",
        {.seconds = plan.seconds, .echoes = plan.echoes, .directWait = plan.directWait, .profile = plan.profile});
  });
  printLoad("at the end");
  printBulk(a, b, c);
  printDirectPath(c);
  printConns(a, plan);
  printTargets(a, b, c);
  for (const auto& [data, name] : {std::pair{a.profileA, "(a) agent A"}, std::pair{a.profileB, "(a) agent B"},
                                   std::pair{c.profile, "(c) agent A"}}) {
    if (data.empty()) continue;
    bench::printPerfTop(data, std::string("profile of ") + name + " during a 1-stream run");
    bench::printPerfTop(data, std::string("the same profile of ") + name, true);
    std::error_code ignored;
    if (!plan.keepProfile.empty()) {
      std::filesystem::create_directories(plan.keepProfile, ignored);
      std::filesystem::copy_file(data, std::filesystem::path(plan.keepProfile) / data.filename(),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
  return 0;
}
