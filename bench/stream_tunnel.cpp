// A raw TCP tunnel against two baselines, in one run:
//   (a) a direct loopback connection to a local sink/echo server,
//   (b) the stand-in service's public TCP port, through the agent over a TLS
//       link, to the same server,
//   (c) the same server through OpenSSH remote forwarding (ssh -N -R) to an
//       sshd started here on loopback.
// For each: bulk throughput (one connection sends SIZE bytes to a sink that
// acknowledges the last byte) and the round-trip time of 64-byte messages
// echoed one at a time (p50/p99), the paths taking turns in ROUNDS rounds
// that each carry a share of both. Then the agent's CPU per GiB during (b)
// beside the ssh client's during (c), and, once after the measurements, the
// agent's memory per idle TCP tunnel with IDLE tunnels open at once (the
// growth of its resident set divided by IDLE). The stand-in
// (quarno-devservice) and the agent (quarno-agent-host) run as processes of
// their own.
//
//   bench_stream_tunnel [--mib SIZE (1024)] [--rtts N (10000)] [--idle N (1000)] [--rounds N (3)]
//                       [--cores LIST (the last 4)] [--contend N (one per core)] [--idle-seconds S (10)]
//
// Every process of the run (the stand-in, the agent, ssh, sshd, and this
// program's server and client threads) runs on the cores of --cores. The
// measurements run twice: quiet, then with N busy processes spinning on the
// same cores (--contend 0: quiet only). Before them, the agent's CPU while
// connected without traffic for S seconds, in milliseconds per second (0
// leaves it out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contention.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "loopback_server.hpp"
#include "proc_stats.hpp"
#include "tunnel_rig.hpp"

namespace {

using namespace std::chrono_literals;
using bench::LocalServer;
using bench::processCPU;
using bench::ratio;
using bench::readExact;
using bench::residentKiB;
using bench::writeAll;
using Clock = std::chrono::steady_clock;

// What one path measured over all rounds.
struct PathResult {
  bool ok = true;
  std::uint64_t bytes = 0;
  double seconds = 0;      // of bulk transfer
  std::vector<double> us;  // round-trip times
  double cpu = 0;          // the agent's CPU seconds for (b), the ssh client's for (c)
  double serviceCPU = 0;   // the stand-in's, for (b)
  std::string error;

  static PathResult failure(std::string why) {
    PathResult r;
    r.ok = false;
    r.error = std::move(why);
    return r;
  }
  double mbps() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
  double percentile(int p) const { return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * p / 100)]; }
};

// One round of a path: `bytes` of bulk into the sink, then `rtts` echoes.
void measureRound(std::uint16_t port, std::uint64_t bytes, int rtts, PathResult& r) {
  {
    const int fd = fixtures::dialLoopback(port);
    if (fd < 0) {
      r = PathResult::failure("connect failed");
      return;
    }
    std::vector<char> chunk(1 << 20, 'b');
    const auto start = Clock::now();
    bool ok = writeAll(fd, "S", 1) && writeAll(fd, &bytes, sizeof bytes);
    for (std::uint64_t left = bytes; ok && left > 0;) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      ok = writeAll(fd, chunk.data(), n);
      left -= n;
    }
    char k = 0;
    ok = ok && readExact(fd, &k, 1) && k == 'k';
    r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    r.bytes += bytes;
    ::close(fd);
    if (!ok) {
      r = PathResult::failure("bulk transfer failed");
      return;
    }
  }
  const int fd = fixtures::dialLoopback(port);
  if (fd < 0) {
    r = PathResult::failure("connect failed");
    return;
  }
  const bool ok = writeAll(fd, "E", 1) && bench::echoRoundTrips(fd, rtts, 100, r.us);
  ::close(fd);
  if (!ok) r = PathResult::failure("round trips failed");
}

// The three paths over all rounds of a pass, and what each cost.
struct Paths {
  PathResult a, b, c;
};

Paths measurePaths(std::uint16_t direct, std::uint16_t tunnel, std::uint16_t ssh, pid_t agentPid, pid_t servicePid,
                   pid_t sshPid, std::uint64_t bytes, int rtts, int rounds) {
  // The paths take turns, round by round, so that a slow stretch of the
  // machine falls on all three alike.
  Paths p;
  if (ssh == 0) p.c = PathResult::failure("not run");
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t share = bytes / rounds + (round == 0 ? bytes % rounds : 0);
    const int echoes = rtts / rounds + (round == 0 ? rtts % rounds : 0);
    if (p.a.ok) measureRound(direct, share, echoes, p.a);
    const double cpuBefore = processCPU(agentPid);
    const double svcBefore = processCPU(servicePid);
    if (p.b.ok) measureRound(tunnel, share, echoes, p.b);
    p.b.cpu += processCPU(agentPid) - cpuBefore;
    p.b.serviceCPU += processCPU(servicePid) - svcBefore;
    const double sshBefore = processCPU(sshPid);
    if (p.c.ok) measureRound(ssh, share, echoes, p.c);
    p.c.cpu += processCPU(sshPid) - sshBefore;
  }
  for (auto* r : {&p.a, &p.b, &p.c}) std::sort(r->us.begin(), r->us.end());
  return p;
}

void printPaths(const Paths& p, std::uint64_t bytes, int rtts) {
  const auto& [a, b, c] = p;
  std::printf("%-4s %10s %10s %10s | %-16s | %-16s\n", "via", "MB/s", "p50 us", "p99 us", "MB/s vs (a) (c)",
              "p50 vs (a) (c)");
  for (auto [via, r] : {std::pair<const char*, const PathResult*>{"a", &a}, {"b", &b}, {"c", &c}}) {
    if (!r->ok) {
      std::printf("(%s)  %s\n", via, r->error.c_str());
      continue;
    }
    std::printf("(%s)  %10.1f %10.1f %10.1f | %s %s | %s %s\n", via, r->mbps(), r->percentile(50), r->percentile(99),
                ratio(r->mbps(), a.mbps()).c_str(), ratio(r->mbps(), c.mbps()).c_str(),
                ratio(r->percentile(50), a.percentile(50)).c_str(), ratio(r->percentile(50), c.percentile(50)).c_str());
  }
  const double gib = static_cast<double>(bytes) / (1u << 30);
  if (b.ok)
    std::printf(
        "\nagent CPU during (b): %.2f s for %.2f GiB bulk + %d round trips = %.2f s per GiB"
        " (stand-in: %.2f s per GiB)\n",
        b.cpu, gib, rtts, b.cpu / gib, b.serviceCPU / gib);
  if (c.ok)
    std::printf("ssh client CPU during (c): %.2f s for the same = %.2f s per GiB; agent / ssh client = %s\n", c.cpu,
                c.cpu / gib, ratio(b.cpu, c.cpu).c_str());
  if (b.ok && c.ok) {
    std::printf(
        "\ntargets: MB/s (b)/(c) = %.2f (want >= 2.00); p50 (b)/(c) = %.2f (want <= 1.00); "
        "CPU per GiB agent / ssh client = %.2f\n",
        b.mbps() / c.mbps(), b.percentile(50) / c.percentile(50), c.cpu > 0 ? b.cpu / c.cpu : 0.0);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_stream_tunnel: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that every process and thread started below runs on these cores.
  auto contention = bench::parseContention(argc, argv);
  if (!contention) return fail(contention.error().text());
  if (auto pinned = bench::pinBench(*contention); !pinned) return fail("--cores: " + pinned.error().text());
  std::uint64_t mib = 1024;
  int rtts = 10000;
  int idle = 1000;
  int rounds = 3;
  int idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (flag == "--rtts") rtts = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle") idle = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle-seconds") idleSeconds = std::max(0, std::atoi(argv[i + 1]));
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::uint64_t bytes = mib << 20;

  LocalServer server;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(server.port());

  auto rig = bench::startTunnelRig("raw", target);
  if (!rig) return fail(rig.error().text());
  auto& agent = rig->agent;
  auto& svc = rig->service;
  const auto publicPort = static_cast<std::uint16_t>(std::stoi(rig->publicAddr.substr(rig->publicAddr.rfind(':') + 1)));
  auto ssh = bench::startSshForward(server.port());
  const std::uint16_t sshPort = ssh.port;
  const pid_t sshPid = ssh.ssh ? ssh.ssh->pid() : -1;

  std::printf(
      "Raw TCP tunnel: %llu MiB bulk, %d round trips of 64 bytes, one connection each, in %d rounds,\n"
      "every process of the run on cores %s\n",
      static_cast<unsigned long long>(mib), rtts, rounds, fixtures::coreListText(contention->cores).c_str());
  std::printf("(a) direct loopback  (b) stand-in public port -> agent (TLS link) -> server  (c) ssh -R -> server\n");
  bench::printIdleCPU(agent.pid(), idleSeconds);

  bench::forEachPass(*contention, [&](const bench::Pass&) {
    printPaths(measurePaths(server.port(), publicPort, sshPort, agent.pid(), svc.pid(), sshPid, bytes, rtts, rounds),
               bytes, rtts);
  });

  // Idle tunnels: the agent's resident set before and with `idle` open streams.
  std::this_thread::sleep_for(500ms);
  const long rssBefore = residentKiB(agent.pid());
  const int heldBefore = server.accepted();
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    const int fd = fixtures::dialLoopback(publicPort);
    if (fd >= 0) held.push_back(fd);
  }
  const auto until = Clock::now() + 30s;
  while (server.accepted() - heldBefore < idle && Clock::now() < until) std::this_thread::sleep_for(20ms);
  const int opened = server.accepted() - heldBefore;
  std::this_thread::sleep_for(500ms);
  const long rssWith = residentKiB(agent.pid());
  for (int fd : held) ::close(fd);
  std::printf("\nidle tunnels: %d of %d open; agent RSS %ld KiB -> %ld KiB = %.1f KiB per tunnel (want < 64 KiB)\n",
              opened, idle, rssBefore, rssWith, opened > 0 ? static_cast<double>(rssWith - rssBefore) / opened : 0.0);
  ssh.stop();
  (void)agent.stop();
  (void)svc.stop();
  return 0;
}
