// HTTP through the tunnel against two baselines, in one run: wrk (64
// connections, 4 threads) fetches 1 KiB and 1 MiB files from
//   (a) nginx directly,
//   (b) the stand-in service's public port, through an in-process agent over
//       a TLS link, to the same nginx,
//   (c) the same nginx through OpenSSH remote forwarding (ssh -N -R) to an
//       sshd started here on loopback,
// and prints requests/s, p50/p99 latency and MB/s with ratios to (a) and (c),
// plus the agent's own CPU time per 1,000 requests beside the ssh client's.
// The stand-in (quarno-devservice) and the agent (quarno-agent-host) run as
// processes of their own, as they are deployed; the agent's and the ssh
// client's CPU are read per process, so the stand-in's, sshd's and wrk's
// shares are in neither.
//
// A sequential case follows: one connection, one request at a time, direct
// and through the tunnel, with p50, p99 and the slowest request, for HTTP/1.1
// GETs of the 1 KiB file and for unary gRPC calls (python3-grpcio client and
// server, 100-byte messages; left out when python3-grpcio is missing).
//
//   bench_http_tunnel [--duration SECONDS (3)] [--rounds N (3)] [--connections N (64)]
//                     [--requests N (1000), sequential requests per path] [--sequential (that case only)]
//                     [--cores LIST (the last 4)] [--contend N (one per core)] [--idle-seconds S (10)] [--serve]
//
// Every process of the run (nginx, the stand-in, the agent, ssh, sshd, wrk,
// the sequential clients) runs on the cores of --cores. The measurements run
// twice: quiet, then with N busy processes spinning on the same cores
// (--contend 0: quiet only). Before them, the agent's CPU while connected
// without traffic for S seconds, in milliseconds per second (0 leaves it out).
//
// The three paths take turns: each round runs wrk on (a), (b) and (c) for
// SECONDS; a path's figures are its mean rate and the median of its rounds'
// latency percentiles.
//
// --serve sets everything up on those cores, prints the three URLs, the
// process ids of the agent and the stand-in and the cores, and keeps them
// running until standard input ends: for profiling with a load of one's own
// (run it under `taskset -c` on the same cores). It starts busy processes only
// when --contend is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "contention.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/grpc_peers.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "proc_stats.hpp"
#include "sequential.hpp"
#include "tunnel_rig.hpp"

namespace {

using namespace std::chrono_literals;
using bench::processCPU;
using bench::ratio;

struct WrkResult {
  bool ok = false;
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
  double mbps = 0;  // MB/s (10^6 bytes)
  std::uint64_t requests = 0;
  std::string error;
};

double toMillis(const std::string& v) {
  const double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("m")) return x * 60000;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

double toMB(const std::string& v) {
  const double x = std::atof(v.c_str());
  if (v.ends_with("GB")) return x * 1073741824.0 / 1e6;
  if (v.ends_with("MB")) return x * 1048576.0 / 1e6;
  if (v.ends_with("KB")) return x * 1024.0 / 1e6;
  if (v.ends_with("B")) return x / 1e6;
  return x;
}

WrkResult parseWrk(const std::string& out) {
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::atof(m[1].str().c_str());
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+[KMG]?B))"))) r.mbps = toMB(m[1].str());
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+[a-z]+))"))) r.p50ms = toMillis(m[1].str());
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+[a-z]+))"))) r.p99ms = toMillis(m[1].str());
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stoull(m[1].str());
  r.ok = r.rps > 0;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
    r.error = m[1].str() + " answers not 2xx/3xx";
  if (std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)")))
    r.error += (r.error.empty() ? "" : "; ") + m[0].str();
  return r;
}

int gConnections = 64;

WrkResult runWrk(const std::string& url, int seconds) {
  const int threads = std::min(4, gConnections);
  auto child = fixtures::ChildProcess::start(
      {.program = fixtures::findProgram("wrk"),
       .args = {"-t" + std::to_string(threads), "-c" + std::to_string(gConnections),
                "-d" + std::to_string(seconds) + "s", "--latency", "--timeout", "10s", url},
       .env = {}});
  if (!child) return {.error = child.error().text()};
  std::string out;
  for (;;) {
    auto line = child->readLine(std::chrono::seconds(seconds + 30));
    if (!line) break;
    out += *line + "\n";
  }
  (void)child->wait(10s);
  auto r = parseWrk(out);
  if (!r.ok) r.error = "wrk: " + out;
  return r;
}

// Rounds of one path, as one figure: the mean rate (every round lasts as
// long) and the median of the rounds' percentiles.
WrkResult combine(const std::vector<WrkResult>& rounds) {
  WrkResult all;
  all.ok = !rounds.empty();
  std::vector<double> p50, p99;
  for (const auto& r : rounds) {
    if (!r.ok) return r;
    all.rps += r.rps / static_cast<double>(rounds.size());
    all.mbps += r.mbps / static_cast<double>(rounds.size());
    all.requests += r.requests;
    p50.push_back(r.p50ms);
    p99.push_back(r.p99ms);
    if (!r.error.empty()) all.error += (all.error.empty() ? "" : "; ") + r.error;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  all.p50ms = median(p50);
  all.p99ms = median(p99);
  return all;
}

std::uint16_t portOf(const std::string& hostPort) {
  return static_cast<std::uint16_t>(std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str()));
}

// Prints one path's line; the spread, or none when the path failed.
std::optional<bench::Spread> printSpread(const char* what, const char* via,
                                         const base::Result<std::vector<double>>& ms) {
  if (!ms) {
    std::printf("%-8s (%s) %s\n", what, via, ms.error().text().c_str());
    return std::nullopt;
  }
  const auto s = bench::spreadOf(*ms);
  std::printf("%-8s (%s) %9.3f %9.3f %9.3f %9zu of %zu\n", what, via, s.p50, s.p99, s.max, s.over10ms, s.count);
  return s;
}

// The tunnel's p99 beside the direct one; the link runs on loopback here, so
// its round trip adds next to nothing to the 1 ms allowed.
void printTarget(const char* what, const std::optional<bench::Spread>& a, const std::optional<bench::Spread>& b) {
  if (!a || !b) return;
  std::printf("         %s: p99 (b) - (a) = %.3f ms (want <= 1 ms), requests above 10 ms through (b): %zu (want 0)\n",
              what, b->p99 - a->p99, b->over10ms);
}

// One request at a time, direct (a) and through a tunnel (b): HTTP/1.1 to
// nginx, and unary gRPC calls to a Python server behind a tunnel of its own.
void runSequential(const fixtures::Nginx& nginx, const std::string& publicAddr, int requests) {
  std::printf("\nSequential, one connection, one request at a time, %d requests per path (after one warm-up)\n",
              requests);
  std::printf("(a) direct  (b) stand-in public port -> agent (TLS link) -> origin\n\n");
  std::printf("%-8s %-3s %9s %9s %9s %17s\n", "kind", "via", "p50 ms", "p99 ms", "max ms", "above 10 ms");
  const auto httpA = printSpread("HTTP/1.1", "a", bench::sequentialGets(nginx.httpPort(), "/files/1k", requests));
  const auto httpB = printSpread("HTTP/1.1", "b", bench::sequentialGets(portOf(publicAddr), "/files/1k", requests));
  printTarget("HTTP/1.1", httpA, httpB);

  if (auto why = fixtures::GrpcServer::unavailable(); !why.empty()) {
    std::printf("gRPC     %s; left out\n", why.c_str());
    return;
  }
  auto server = fixtures::GrpcServer::start();
  if (!server) {
    std::printf("gRPC     server: %s\n", server.error().text().c_str());
    return;
  }
  auto rig = bench::startTunnelRig("grpc", server->url());
  if (!rig) {
    std::printf("gRPC     tunnel: %s\n", rig.error().text().c_str());
    return;
  }
  constexpr std::size_t kMessage = 100;
  const auto grpcA = printSpread(
      "gRPC", "a", fixtures::grpcLatencies("127.0.0.1:" + std::to_string(server->port()), requests, kMessage));
  const auto grpcB = printSpread("gRPC", "b", fixtures::grpcLatencies(rig->publicAddr, requests, kMessage));
  printTarget("gRPC", grpcA, grpcB);
  (void)rig->agent.stop();
  (void)rig->service.stop();
}

// One file size's figures over all rounds of a pass.
struct Row {
  std::string label;
  WrkResult a, b, c;
  double agentCPU = 0;    // seconds during (b)
  double serviceCPU = 0;  // the stand-in's, for comparison
  double sshCPU = 0;      // the ssh client's during (c), the anchor for the agent's
};

// CPU seconds per 1,000 requests, in milliseconds.
double perThousand(double cpu, std::uint64_t requests) {
  return requests > 0 ? cpu * 1e6 / static_cast<double>(requests) : 0;
}

void printRows(const std::vector<Row>& rows) {
  std::printf("%-6s %-3s %11s %9s %9s %9s | %-22s | %-22s\n", "size", "via", "req/s", "p50 ms", "p99 ms", "MB/s",
              "req/s  vs (a)  vs (c)", "MB/s   vs (a)  vs (c)");
  for (const auto& row : rows) {
    for (auto [via, r] : {std::pair{"a", &row.a}, std::pair{"b", &row.b}, std::pair{"c", &row.c}}) {
      if (!r->ok) {
        std::printf("%-6s (%s) %s\n", row.label.c_str(), via, r->error.empty() ? "not run" : r->error.c_str());
        continue;
      }
      std::printf("%-6s (%s) %11.0f %9.3f %9.3f %9.1f | %s  %s       | %s  %s\n", row.label.c_str(), via, r->rps,
                  r->p50ms, r->p99ms, r->mbps, ratio(r->rps, row.a.rps).c_str(), ratio(r->rps, row.c.rps).c_str(),
                  ratio(r->mbps, row.a.mbps).c_str(), ratio(r->mbps, row.c.mbps).c_str());
      if (!r->error.empty()) std::printf("          note: %s\n", r->error.c_str());
    }
    const double agentPer = perThousand(row.agentCPU, row.b.requests);
    const double sshPer = perThousand(row.sshCPU, row.c.requests);
    if (row.b.requests > 0)
      std::printf(
          "       agent CPU during (b): %.2f s for %llu requests = %.1f ms per 1,000 requests"
          " (stand-in: %.2f s)\n",
          row.agentCPU, static_cast<unsigned long long>(row.b.requests), agentPer, row.serviceCPU);
    if (row.c.requests > 0)
      std::printf(
          "       ssh client CPU during (c): %.2f s for %llu requests = %.1f ms per 1,000 requests;"
          " agent / ssh client = %s\n",
          row.sshCPU, static_cast<unsigned long long>(row.c.requests), sshPer, ratio(agentPer, sshPer).c_str());
  }
  if (rows.size() == 2 && rows[0].c.ok && rows[1].c.ok) {
    std::printf(
        "\ntargets: 1 KiB req/s (b)/(c) = %.2f (want >= 2.00); 1 KiB CPU per request agent / ssh client = %.2f"
        " (want <= 1.00); 1 MiB MB/s (b)/(c) = %.2f (want >= 2.00)\n",
        rows[0].b.rps / rows[0].c.rps,
        perThousand(rows[0].agentCPU, rows[0].b.requests) / perThousand(rows[0].sshCPU, rows[0].c.requests),
        rows[1].b.mbps / rows[1].c.mbps);
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_http_tunnel: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that every process and thread started below runs on these cores.
  auto contention = bench::parseContention(argc, argv);
  if (!contention) return fail(contention.error().text());
  if (auto pinned = bench::pinBench(*contention); !pinned) return fail("--cores: " + pinned.error().text());
  int seconds = 3;
  int rounds = 3;
  int requests = 1000;
  int idleSeconds = 10;
  bool serve = false;
  bool sequentialOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--serve") serve = true;
    if (std::string(argv[i]) == "--sequential") sequentialOnly = true;
  }
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--duration")
      seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--connections")
      gConnections = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--requests")
      requests = std::max(1, std::atoi(argv[i + 1]));
    else if (std::string(argv[i]) == "--idle-seconds")
      idleSeconds = std::max(0, std::atoi(argv[i + 1]));
  for (const char* p : {"wrk", "nginx"})
    if (fixtures::findProgram(p).empty()) return fail(std::string(p) + " is not installed");

  constexpr std::uint64_t kSmall = 1024, kLarge = 1u << 20;
  auto nginx = fixtures::Nginx::start({.files = {{"1k", kSmall}, {"1m", kLarge}}, .workers = 4});
  if (!nginx) return fail("nginx: " + nginx.error().text());

  auto rig = bench::startTunnelRig("web", nginx->httpURL(), {.agentArgs = {"--local", nginx->httpURL()}});
  if (!rig) return fail(rig.error().text());
  auto& agent = rig->agent;
  auto& svc = rig->service;
  const std::string cores = fixtures::coreListText(contention->cores);
  if (sequentialOnly) {
    bench::forEachPass(*contention, [&](const bench::Pass&) { runSequential(*nginx, rig->publicAddr, requests); });
    (void)agent.stop();
    (void)svc.stop();
    return 0;
  }
  const std::string publicURL = "http://" + rig->publicAddr;
  auto ssh = bench::startSshForward(nginx->httpPort());
  const std::string sshURL = ssh.port == 0 ? "" : "http://127.0.0.1:" + std::to_string(ssh.port);

  if (serve) {
    // Quiet unless --contend asks for a load; a load of one's own belongs on the same cores.
    auto load = fixtures::BusyLoad::start(contention->spinnersGiven ? contention->spinners : 0);
    if (!load) return fail("busy processes: " + load.error().text());
    std::printf("link   %s %s\n", rig->linkURL.c_str(), rig->caPath.c_str());
    std::printf("nginx  %s\nagent  %s (pid %d, stand-in pid %d)\nssh -R %s\n", nginx->httpURL().c_str(),
                publicURL.c_str(), static_cast<int>(agent.pid()), static_cast<int>(svc.pid()),
                sshURL.empty() ? "-" : sshURL.c_str());
    std::printf("cores  %s (taskset -c %s for a load of one's own), %zu busy processes\n", cores.c_str(), cores.c_str(),
                load->pids().size());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    load->stop();
    ssh.stop();
    (void)agent.stop();
    (void)svc.stop();
    return 0;
  }

  std::printf(
      "HTTP tunnel, wrk -t%d -c%d -d%ds in %d rounds per path, nginx with 4 workers on loopback,\n"
      "every process of the run on cores %s\n",
      std::min(4, gConnections), gConnections, seconds, rounds, cores.c_str());
  std::printf("(a) nginx direct  (b) stand-in public port -> agent (TLS link) -> nginx  (c) ssh -R -> nginx\n");
  bench::printIdleCPU(agent.pid(), idleSeconds);

  const pid_t sshPid = ssh.ssh ? ssh.ssh->pid() : -1;
  bench::forEachPass(*contention, [&](const bench::Pass&) {
    std::vector<Row> rows;
    for (auto [label, name] : {std::pair{"1 KiB", "1k"}, std::pair{"1 MiB", "1m"}}) {
      Row row;
      row.label = label;
      const std::string path = std::string("/files/") + name;
      // The paths take turns, round by round, so that a slow stretch of the
      // machine falls on all three alike.
      std::vector<WrkResult> a, b, c;
      for (int round = 0; round < rounds; ++round) {
        a.push_back(runWrk(nginx->httpURL() + path, seconds));
        const double before = processCPU(agent.pid());
        const double svcBefore = processCPU(svc.pid());
        b.push_back(runWrk(publicURL + path, seconds));
        row.agentCPU += processCPU(agent.pid()) - before;
        row.serviceCPU += processCPU(svc.pid()) - svcBefore;
        if (!sshURL.empty()) {
          const double sshBefore = processCPU(sshPid);
          c.push_back(runWrk(sshURL + path, seconds));
          row.sshCPU += processCPU(sshPid) - sshBefore;
        }
      }
      row.a = combine(a);
      row.b = combine(b);
      row.c = sshURL.empty() ? WrkResult{} : combine(c);
      rows.push_back(row);
    }
    printRows(rows);
    runSequential(*nginx, rig->publicAddr, requests);
  });
  ssh.stop();
  (void)agent.stop();
  (void)svc.stop();
  return 0;
}
