// Two private-network nodes relayed by the stand-in against kernel TCP over
// wireguard-go, in one run:
//   (a) two processes of this program in role mode, each an agent with its
//       node (our WireGuard device and user-space stack) on one stand-in
//       (quarno-devservice --net) over TLS; the stand-in grants no direct
//       paths, so their packets go through the links and its relay;
//   (b) the same sender and sink on kernel sockets in two network
//       namespaces joined by wireguard-go (same MTU as the nodes').
// For each: bulk TCP with 1 and 4 streams (each byte checked by the sink),
// 64-byte echoes (p50/p99), and the CPU per GiB of each node process. Then
// the idle memory of a node process whose map holds 100 peers: the
// stand-in process cannot send a map of a test's own, so for that one
// figure the stand-in runs in this process and the node in its own.
//
//   bench_node_relay [--mib SIZE (256)] [--echoes N (2000)] [--no-profile] [--keep-profile FILE]
//
// With perf installed, the sender of (a) is profiled (cpu-clock, call
// graphs) during its 1-stream run and the top entries are printed;
// --keep-profile copies the perf data to FILE for `perf report -i FILE`.
// The sampling costs that run a little; --no-profile leaves it out.
// (b) needs root, network namespaces and wireguard-go; without them it is
// skipped with the reason.
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "net_standin.hpp"
#include "node_relay_paths.hpp"
#include "node_relay_role.hpp"
#include "perf_profile.hpp"
#include "proc_stats.hpp"
#include "protocol/net_map.hpp"
#include "service/service.hpp"
#include "wgnet_testkit/keys.hpp"
#include "wgnet_testkit/netns_pair.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bench::relay;

constexpr int kMTU = bench::kStandInMTU;
constexpr std::uint16_t kSinkPort = 5201;
constexpr double kStackWindow = bench::kStackWindowBytes;
constexpr int kMapPeers = 100;

PathFigures failure(std::string why) {
  PathFigures f;
  f.error = std::move(why);
  return f;
}

std::vector<std::string> nodeArgs(const std::string& role, const std::string& server, const std::string& ca,
                                  const std::filesystem::path& key) {
  return {"--role", role, "--via",   "stack",       "--server", server,
          "--ca",   ca,   "--token", "bench-token", "--key",    key.string()};
}

// (a): the stand-in and two nodes on it.
PathFigures measureRelay(const fixtures::TempDir& dir, const RunPlan& plan) {
  auto svc = bench::startNetStandIn(dir.path());
  if (!svc) return failure(svc.error().text());
  const std::string& server = svc->hostPort;
  const std::string& ca = svc->caPath;

  auto sinkArgs = nodeArgs("sink", server, ca, dir / "sink" / "wg.key");
  sinkArgs.insert(sinkArgs.end(), {"--port", std::to_string(kSinkPort)});
  auto sink = startRole({}, sinkArgs, dir / "sink.log");
  if (!sink) return failure("sink: " + sink.error().text());
  auto listening = awaitRoleLine(*sink, "listening");
  if (!listening) return failure("sink: " + listening.error().text());

  auto sourceArgs = nodeArgs("source", server, ca, dir / "source" / "wg.key");
  sourceArgs.insert(sourceArgs.end(), {"--to", std::string(listening->at("listening").as_string())});
  auto source = startRole({}, sourceArgs, dir / "source.log");
  if (!source) return failure("source: " + source.error().text());
  if (auto ready = awaitRoleLine(*source, "ready"); !ready) return failure("source: " + ready.error().text());

  PathProcesses p{std::move(*sink), std::move(*source), {}, {}, svc->process.pid()};
  p.sender.role = p.source.pid();
  p.receiver.role = p.sink.pid();
  auto figures = measurePath(p, plan);
  // Packets lost between a node's device and its stack make TCP resend them.
  auto sent = ask(p.source, "drops"), received = ask(p.sink, "drops");
  if (sent && received)
    figures.note = "packets dropped at the stacks' queues (in/out): sender " +
                   boost::json::serialize(sent->at("inbound")) + "/" + boost::json::serialize(sent->at("outbound")) +
                   ", receiver " + boost::json::serialize(received->at("inbound")) + "/" +
                   boost::json::serialize(received->at("outbound"));
  endRole(p.source);
  endRole(p.sink);
  (void)svc->process.stop();
  return figures;
}

// (b): kernel sockets over wireguard-go.
PathFigures measureKernel(const fixtures::TempDir& dir, const RunPlan& plan) {
  if (auto why = wgtest::NetnsPair::unavailable(true); !why.empty()) return failure("skipped: " + why);
  auto pair = wgtest::NetnsPair::create(QN_WG_PEER_PATH, {.kind = wgtest::Kind::WireguardGo},
                                        {.kind = wgtest::Kind::WireguardGo}, kMTU);
  if (!pair) return failure("namespaces: " + pair.error().text());
  auto& ns = **pair;
  (void)ns.run(wgtest::A, "ping -c 1 -W 5 " + wgtest::NetnsPair::tunnelIP(wgtest::B));
  const std::string sinkAt = wgtest::NetnsPair::tunnelIP(wgtest::B) + ":" + std::to_string(kSinkPort);
  auto sink = startRole({"/usr/sbin/ip", "netns", "exec", ns.ns(wgtest::B)},
                        {"--role", "sink", "--via", "os", "--listen", sinkAt}, dir / "kernel-sink.log");
  if (!sink) return failure("sink: " + sink.error().text());
  if (auto l = awaitRoleLine(*sink, "listening"); !l) return failure("sink: " + l.error().text());
  auto source = startRole({"/usr/sbin/ip", "netns", "exec", ns.ns(wgtest::A)},
                          {"--role", "source", "--via", "os", "--to", sinkAt}, dir / "kernel-source.log");
  if (!source) return failure("source: " + source.error().text());
  if (auto r = awaitRoleLine(*source, "ready"); !r) return failure("source: " + r.error().text());

  PathProcesses p{std::move(*sink), std::move(*source), {}, {}, -1};
  p.sender = {p.source.pid(), ns.peerPid(wgtest::A)};
  p.receiver = {p.sink.pid(), ns.peerPid(wgtest::B)};
  RunPlan kernelPlan = plan;
  kernelPlan.perfData.clear();
  auto figures = measurePath(p, kernelPlan);
  endRole(p.source);
  endRole(p.sink);
  return figures;
}

// The resident set of a node process before and after a map of 100 peers.
struct IdleFigures {
  std::string error;
  long before = 0, after = 0;    // KiB
  bool lastPeerReached = false;  // a packet to the map's last peer went out
};

IdleFigures idleFailure(std::string why) {
  IdleFigures f;
  f.error = std::move(why);
  return f;
}

IdleFigures measureIdleNode(const fixtures::TempDir& dir) {
  IdleFigures f;
  auto ca = fixtures::TestCA::create();
  auto cert = ca ? ca->issueServer() : base::Result<fixtures::CertPair>(base::fail(ca.error()));
  if (!cert) return idleFailure("certificate: " + cert.error().text());
  const auto caPath = dir / "idle-ca.crt";
  if (auto w = fixtures::writeFile(caPath, ca->certPem()); !w) return idleFailure(w.error().text());
  service::Options so;
  so.token = "bench-token";
  so.tlsCertPem = cert->certPem;
  so.tlsKeyPem = cert->keyPem;
  so.publicHTTP = false;
  so.net = service::NetScript{};
  auto srv = service::Server::start(std::move(so));
  if (!srv) return idleFailure("stand-in: " + srv.error().text());

  auto node =
      startRole({}, nodeArgs("idle", (*srv)->hostPort(), caPath.string(), dir / "idle" / "wg.key"), dir / "idle.log");
  if (!node) return idleFailure("node: " + node.error().text());
  auto conn = (*srv)->awaitConnection(30s);
  if (!conn) return idleFailure("no link: " + conn.error().text());
  auto reg = conn->nextOfType("net_register", 30s);
  if (!reg) return idleFailure("no registration: " + reg.error().text());
  auto ready = awaitRoleLine(*node, "ready");
  if (!ready) return idleFailure("node: " + ready.error().text());

  std::this_thread::sleep_for(1s);
  f.before = bench::residentKiB(node->pid());
  protocol::NetMap map;
  map.Epoch = 1000;
  map.Full = true;
  map.MTU = kMTU;
  map.Self = {.NodeID = "idle",
              .WGPub = std::string(reg->at("wg_pub").as_string()),
              .IP = std::string(ready->at("ready").as_string()),
              .Name = "idle",
              .Kind = "agent",
              .Online = true};
  for (int i = 0; i < kMapPeers; ++i) {
    map.Peers.push_back({.NodeID = "peer-" + std::to_string(i),
                         .WGPub = wgtest::newKeyPair().publicB64,
                         .IP = "100.64.0." + std::to_string(10 + i),
                         .Name = "peer-" + std::to_string(i),
                         .Kind = "agent",
                         .Online = true});
  }
  if (auto sent = (*srv)->sendNetMap(*conn, map); !sent) return idleFailure("map: " + sent.error().text());
  std::this_thread::sleep_for(1500ms);
  f.after = bench::residentKiB(node->pid());
  // The map reached the device when a packet to its last peer leaves
  // through the relay: the stand-in knows no such node and counts it.
  const auto unknownBefore = (*srv)->netCounters().unknownDestination;
  (void)ask(*node, "dial 100.64.0." + std::to_string(10 + kMapPeers - 1) + ":9 700");
  std::this_thread::sleep_for(300ms);
  f.lastPeerReached = (*srv)->netCounters().unknownDestination > unknownBefore;
  endRole(*node);
  return f;
}

void printFigures(const PathFigures& a, const PathFigures& b, const IdleFigures& idle) {
  std::printf("\n%-46s %10s %10s %8s\n", "", "(a) relay", "(b) kernel", "(a)/(b)");
  const bool both = a.error.empty() && b.error.empty();
  auto row = [&](const char* what, double x, double y, const char* fmt = "%10.3f") {
    char xs[32] = "-", ys[32] = "-";
    if (a.error.empty()) std::snprintf(xs, sizeof xs, fmt, x);
    if (b.error.empty()) std::snprintf(ys, sizeof ys, fmt, y);
    std::printf("%-46s %10s %10s %8s\n", what, xs, ys, both ? bench::ratio(x, y).c_str() : "-");
  };
  row("bulk, 1 stream, Gbit/s", a.one.gbit, b.one.gbit);
  row("bulk, 4 streams, Gbit/s", a.four.gbit, b.four.gbit);
  row("echo of 64 bytes, p50 us", a.p50, b.p50, "%10.1f");
  row("echo of 64 bytes, p99 us", a.p99, b.p99, "%10.1f");
  row("CPU-s/GiB, sender node process, 1 stream", a.one.sender(), b.one.sender());
  row("CPU-s/GiB, receiver node process, 1 stream", a.one.receiver(), b.one.receiver());
  row("CPU-s/GiB, sender node process, 4 streams", a.four.sender(), b.four.sender());
  row("CPU-s/GiB, receiver node process, 4 streams", a.four.receiver(), b.four.receiver());
  if (b.error.empty())
    std::printf(
        "  (b)'s node process = the role's kernel-socket process + its wireguard-go:\n"
        "  1 stream sender %.3f + %.3f, receiver %.3f + %.3f; 4 streams sender %.3f + %.3f, receiver %.3f + %.3f\n",
        b.one.senderRole, b.one.senderDevice, b.one.receiverRole, b.one.receiverDevice, b.four.senderRole,
        b.four.senderDevice, b.four.receiverRole, b.four.receiverDevice);
  if (a.error.empty()) {
    std::printf("stand-in (a), apart: %.3f CPU-s/GiB with 1 stream, %.3f with 4\n", a.one.standIn, a.four.standIn);
    // One stream cannot beat its window over its round trip; the echo's p50
    // stands in for the round trip under no load.
    std::printf("W/RTT for (a), 1 stream: %.3f Gbit/s (window 1 MiB / echo p50)\n",
                kStackWindow * 8 / (a.p50 / 1e6) / 1e9);
  }
  if (b.error.empty()) {
    // The kernel grows its receive window up to tcp_rmem's maximum.
    long rmemMax = 0;
    if (std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem"); rmem) rmem >> rmemMax >> rmemMax >> rmemMax;
    std::printf("W/RTT for (b), 1 stream: %.3f Gbit/s (window up to tcp_rmem's %.1f MiB / echo p50)\n",
                static_cast<double>(rmemMax) * 8 / (b.p50 / 1e6) / 1e9, static_cast<double>(rmemMax) / (1 << 20));
  }
  if (!a.note.empty()) std::printf("(a) %s\n", a.note.c_str());
  if (!a.error.empty()) std::printf("(a) %s\n", a.error.c_str());
  if (!b.error.empty()) std::printf("(b) %s\n", b.error.c_str());

  if (idle.error.empty())
    std::printf(
        "\nidle RSS of a node process with %d map peers: %.1f MiB (%.1f MiB before the map; its last peer %s)\n"
        "  (the stand-in in this process for this figure, as the stand-in process sends no map of ours)\n",
        kMapPeers, idle.after / 1024.0, idle.before / 1024.0,
        idle.lastPeerReached ? "reached through the relay" : "NOT reached: the map may not be in the device");
  else
    std::printf("\nidle RSS with %d map peers: %s\n", kMapPeers, idle.error.c_str());

  if (both) {
    const bool cpu1 = a.one.sender() <= b.one.sender() && a.one.receiver() <= b.one.receiver();
    const bool cpu4 = a.four.sender() <= b.four.sender() && a.four.receiver() <= b.four.receiver();
    std::printf(
        "\ntarget: (a) >= (b) in Gbit/s at no more CPU per GiB per node process:\n"
        "  1 stream %s (%s), 4 streams %s (%s), CPU 1 stream %s, CPU 4 streams %s\n",
        a.one.gbit >= b.one.gbit ? "met" : "NOT met", bench::ratio(a.one.gbit, b.one.gbit).c_str(),
        a.four.gbit >= b.four.gbit ? "met" : "NOT met", bench::ratio(a.four.gbit, b.four.gbit).c_str(),
        cpu1 ? "met" : "NOT met", cpu4 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (isRole(argc, argv)) return runRole(argc, argv);
  RunPlan plan;
  bool profile = true;
  std::string keepProfile;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--mib" && i + 1 < argc) plan.bytes = std::max(1ull, std::strtoull(argv[++i], nullptr, 10)) << 20;
    if (flag == "--echoes" && i + 1 < argc) plan.echoes = std::max(1, std::atoi(argv[++i]));
    if (flag == "--no-profile") profile = false;
    if (flag == "--keep-profile" && i + 1 < argc) keepProfile = argv[++i];
  }
  auto dir = fixtures::TempDir::create("quarno-node-relay");
  if (!dir) {
    std::fprintf(stderr, "bench_node_relay: temporary folder: %s\n", dir.error().text().c_str());
    return 1;
  }
  if (profile && bench::perfInstalled()) plan.perfData = *dir / "perf.data";

  std::printf("Node relay: %llu MiB per bulk run, %d echoes of 64 bytes, MTU %d\n",
              static_cast<unsigned long long>(plan.bytes >> 20), plan.echoes, kMTU);
  std::printf(
      "(a) two agents' nodes (WireGuard device + user-space stack), relayed by the stand-in over TLS links\n"
      "(b) kernel TCP over wireguard-go in two network namespaces\n");
  std::fflush(stdout);
  const auto a = measureRelay(*dir, plan);
  const auto b = measureKernel(*dir, plan);
  const auto idle = measureIdleNode(*dir);
  printFigures(a, b, idle);
  if (a.error.empty() && !plan.perfData.empty()) {
    bench::printPerfTop(plan.perfData, "profile of the (a) sender during the 1-stream run");
    std::error_code ignored;
    if (!keepProfile.empty())
      std::filesystem::copy_file(plan.perfData, keepProfile, std::filesystem::copy_options::overwrite_existing,
                                 ignored);
  }
  return 0;
}
