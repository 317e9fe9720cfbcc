// Two agents in TUN mode against kernel TCP over wireguard-go, in one run:
//   (d) two agents (quarno-agent-host, a process and a node each), each in a
//       network namespace of its own with its own quarno0, joined to the
//       stand-in's namespace by a veth each and to each other by a third,
//       the direct path; the stand-in (in this process) grants TUN mode and
//       direct paths, and the figures are taken once both nodes report the
//       other on a direct path;
//   (r) the same with direct paths off: the packets go through the stand-in's relay;
//   (w) kernel TCP over wireguard-go in two network namespaces (the
//       testkit's pair), at the MTU the stand-in gives its nodes.
// Between the two TUN (tunnel) addresses: iperf3 with 1 and 4 streams
// (Gbit/s, the CPU per GiB of each agent or wireguard-go process), ping
// p50/p99 at -i 0.2, the first ping answered after both nodes are up, and
// each process's idle RSS. The target: with 4 streams, (d) at least twice
// wireguard-go's Gbit/s at no more CPU per GiB on either side, and a ping
// p50 no worse.
//
//   bench_net_tun [--seconds S (10)] [--pings N (100)] [--direct-wait S (120)] [--rows LETTERS (drw)]
//                 [--no-profile] [--keep-profile DIR]
//
// With perf installed, both agents of (d) are profiled (cpu-clock, call
// graphs) during an extra 4-stream run, and the top entries are printed
// when the target is missed; --keep-profile copies the data to DIR.
// Needs root, network namespaces, /dev/net/tun, iperf3 and wireguard-go;
// a row that cannot run is skipped with the reason.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_flags.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "net_standin.hpp"
#include "net_tun_row.hpp"
#include "perf_profile.hpp"
#include "proc_stats.hpp"

namespace {

using bench::tun::RowFigures;

struct Plan {
  int seconds = 10;
  int pings = 100;
  int directWait = 120;
  std::string rows = "drw";
  bool profile = true;
  std::string keepProfile;
};

void printLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void printTable(const RowFigures& d, const RowFigures& r, const RowFigures& w) {
  std::printf("\n%-46s %10s %10s %10s %8s %8s\n", "", "(d) direct", "(r) relay", "(w) wg-go", "(d)/(w)", "(r)/(w)");
  auto row = [&](const char* what, const char* fmt, auto get) {
    char cells[3][32] = {"-", "-", "-"};
    const RowFigures* rows[3] = {&d, &r, &w};
    double v[3] = {0, 0, 0};
    bool has[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
      if (!rows[i]->error.empty()) continue;
      if (auto x = get(*rows[i])) {
        v[i] = *x;
        has[i] = true;
        std::snprintf(cells[i], sizeof cells[i], fmt, *x);
      }
    }
    std::printf("%-46s %10s %10s %10s %8s %8s\n", what, cells[0], cells[1], cells[2],
                has[0] && has[2] ? bench::ratio(v[0], v[2]).c_str() : "-",
                has[1] && has[2] ? bench::ratio(v[1], v[2]).c_str() : "-");
  };
  using O = std::optional<double>;
  auto cpu = [](const bench::share::IperfFigures& f, std::size_t i) { return i < f.cpu.size() ? O(f.cpu[i]) : O(); };
  row("iperf3, 1 stream, Gbit/s", "%.3f", [](const RowFigures& f) { return O(f.one.gbit); });
  row("iperf3, 4 streams, Gbit/s", "%.3f", [](const RowFigures& f) { return O(f.four.gbit); });
  row("CPU-s/GiB, A (sender), 1 stream", "%.3f", [&](const RowFigures& f) { return cpu(f.one, 0); });
  row("CPU-s/GiB, B (receiver), 1 stream", "%.3f", [&](const RowFigures& f) { return cpu(f.one, 1); });
  row("CPU-s/GiB, A (sender), 4 streams", "%.3f", [&](const RowFigures& f) { return cpu(f.four, 0); });
  row("CPU-s/GiB, B (receiver), 4 streams", "%.3f", [&](const RowFigures& f) { return cpu(f.four, 1); });
  row("CPU-s/GiB, stand-in (this process), 4 streams", "%.3f", [&](const RowFigures& f) { return cpu(f.four, 2); });
  row("iperf3 client's own CPU-s/GiB, 4 streams", "%.3f", [](const RowFigures& f) { return O(f.four.clientCPU); });
  row("iperf3 server's own CPU-s/GiB, 4 streams", "%.3f", [](const RowFigures& f) { return O(f.four.serverCPU); });
  auto ping = [](bool p99) {
    return [p99](const RowFigures& f) { return f.ping ? O(p99 ? f.ping->p99 : f.ping->p50) : O(); };
  };
  row("ping p50, ms", "%.3f", ping(false));
  row("ping p99, ms", "%.3f", ping(true));
  row("first ping answered after both up, ms", "%.1f", [](const RowFigures& f) { return f.firstPingMs; });
  row("agents' start to both in TUN mode, s", "%.2f", [](const RowFigures& f) { return f.upSeconds; });
  row("idle RSS, A, MiB", "%.1f", [](const RowFigures& f) { return O(f.rssA / 1024.0); });
  row("idle RSS, B, MiB", "%.1f", [](const RowFigures& f) { return O(f.rssB / 1024.0); });
  std::printf(
      "  (in all three rows kernel TCP runs in iperf3's processes and softirq time, not in the agents' or\n"
      "  wireguard-go's, while a datagram's delivery over the veth into the other namespace runs in the\n"
      "  sender's system call and counts there; A sends, B receives; the first ping includes ping's own\n"
      "  start and the handshake)\n");
  for (const auto& [name, f] : {std::pair{"(d)", &d}, std::pair{"(r)", &r}, std::pair{"(w)", &w}}) {
    if (!f->error.empty()) {
      std::printf("%s %s\n", name, f->error.c_str());
      continue;
    }
    if (!f->pingError.empty()) std::printf("%s ping: %s\n", name, f->pingError.c_str());
    if (f->ping) std::printf("%s ping: %d answers\n", name, f->ping->answered);
    if (!f->paths.empty())
      std::printf("%s paths after the runs: %s; UDP receive-buffer drops: A %lld, B %lld\n", name, f->paths.c_str(),
                  f->udpDropsA, f->udpDropsB);
  }
}

// Whether the target is met; prints each part.
bool printTarget(const RowFigures& d, const RowFigures& w) {
  std::printf("\ntarget, 4 streams, (d) against (w):\n");
  if (!d.error.empty() || !w.error.empty() || !d.ping || !w.ping || d.four.cpu.size() < 2 || w.four.cpu.size() < 2) {
    std::printf("  not measured on both rows: missed\n");
    return false;
  }
  auto met = [](bool ok) { return ok ? "met" : "missed"; };
  const bool gbit = d.four.gbit >= 2 * w.four.gbit;
  const bool cpuA = d.four.cpu[0] <= w.four.cpu[0];
  const bool cpuB = d.four.cpu[1] <= w.four.cpu[1];
  const bool ping = d.ping->p50 <= w.ping->p50;
  std::printf("  Gbit/s >= 2x wireguard-go's:     %.3f vs %.3f (%s) %s\n", d.four.gbit, w.four.gbit,
              bench::ratio(d.four.gbit, w.four.gbit).c_str(), met(gbit));
  std::printf("  CPU-s/GiB of A <= wireguard-go's: %.3f vs %.3f (%s) %s\n", d.four.cpu[0], w.four.cpu[0],
              bench::ratio(d.four.cpu[0], w.four.cpu[0]).c_str(), met(cpuA));
  std::printf("  CPU-s/GiB of B <= wireguard-go's: %.3f vs %.3f (%s) %s\n", d.four.cpu[1], w.four.cpu[1],
              bench::ratio(d.four.cpu[1], w.four.cpu[1]).c_str(), met(cpuB));
  std::printf("  ping p50 <= wireguard-go's:      %.3f vs %.3f ms (%s) %s\n", d.ping->p50, w.ping->p50,
              bench::ratio(d.ping->p50, w.ping->p50).c_str(), met(ping));
  const bool all = gbit && cpuA && cpuB && ping;
  std::printf("  target %s\n", met(all));
  return all;
}

void printProfiles(const RowFigures& d, const std::string& keep) {
  for (const auto& [data, name] :
       {std::pair{d.profileA, "agent A (sender)"}, std::pair{d.profileB, "agent B (receiver)"}}) {
    if (data.empty()) continue;
    bench::printPerfObjects(data, std::string("profile of (d) ") + name + " during a 4-stream run");
    bench::printPerfTop(data, std::string("profile of (d) ") + name + " during a 4-stream run");
    bench::printPerfTop(data, std::string("the same profile of ") + name, true);
    if (keep.empty()) continue;
    std::error_code ignored;
    std::filesystem::create_directories(keep, ignored);
    std::filesystem::copy_file(data, std::filesystem::path(keep) / data.filename(),
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  bench::parseFlags(
      argc, argv,
      {.counts = {{"--seconds", &plan.seconds}, {"--pings", &plan.pings}, {"--direct-wait", &plan.directWait}},
       .texts = {{"--rows", &plan.rows}, {"--keep-profile", &plan.keepProfile}},
       .offs = {{"--no-profile", &plan.profile}}});
  if (fixtures::findProgram("iperf3").empty()) {
    std::printf("net TUN bench skipped: iperf3 is not installed\n");
    return 0;
  }
  plan.profile = plan.profile && bench::perfInstalled();
  auto dir = fixtures::TempDir::create("quarno-net-tun");
  if (!dir) {
    std::fprintf(stderr, "bench_net_tun: temporary folder: %s\n", dir.error().text().c_str());
    return 1;
  }
  std::printf("Net TUN: iperf3 -t %d per run, %d pings at -i 0.2, MTU %d\n", plan.seconds, plan.pings,
              bench::kStandInMTU);
  std::printf(
      "(d) iperf3/ping in A's namespace -> quarno0 -> agent A -> veth between A's and B's namespaces -> agent B\n"
      "    -> quarno0 -> iperf3 -s in B's namespace; the links go to a stand-in in a third namespace\n"
      "(r) the same through the stand-in's relay (direct paths off)\n"
      "(w) kernel TCP over wireguard-go in two network namespaces\n");
  printLoad("at the start");
  std::fflush(stdout);
  const bench::tun::RowPlan rowPlan{.seconds = plan.seconds, .pings = plan.pings, .directWait = plan.directWait};
  auto row = [&](char letter, auto measure) {
    RowFigures f;
    if (plan.rows.find(letter) == std::string::npos)
      f.error = "not measured (--rows)";
    else
      f = measure();
    return f;
  };
  const auto d = row('d', [&] {
    auto p = rowPlan;
    p.profile = plan.profile;
    return bench::tun::measureAgents(dir->path() / "direct", p);
  });
  const auto r = row('r', [&] {
    auto p = rowPlan;
    p.direct = false;
    return bench::tun::measureAgents(dir->path() / "relay", p);
  });
  const auto w = row('w', [&] { return bench::tun::measureWireguardGo(rowPlan); });
  printLoad("at the end");
  printTable(d, r, w);
  if (!printTarget(d, w)) printProfiles(d, plan.keepProfile);
  return 0;
}
