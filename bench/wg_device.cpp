// Our WireGuard device against wireguard-go, each as a pair of peers in two
// network namespaces joined by a veth pair (same MTU on both), one device
// process per side:
//   iperf3 TCP for 10 s with 1 and 4 streams (Gbit/s, CPU-seconds per GiB of each side's device process),
//   a 100 MiB transfer checked intact, 100 pings at -i 0.2 (p50, p99),
//   the first ping after a fresh handshake (5 runs), idle RSS;
// then ns per 1420-byte packet for OpenSSL's and libsodium's ChaCha20-Poly1305.
//
//   bench_wg_device [--seconds N]     (root, wireguard-go and iperf3 installed)
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "crypto.hpp"
#include "fixtures/temp_dir.hpp"
#include "ping_times.hpp"
#include "proc_stats.hpp"
#include "wgnet_testkit/netns_pair.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wgtest;
using bench::percentile;
using bench::pingTimes;

struct Figures {
  double gbit1 = 0, gbit4 = 0;
  double cpuA1 = 0, cpuB1 = 0, cpuA4 = 0, cpuB4 = 0;  // CPU-seconds per GiB
  double bulkSeconds = 0;
  bool bulkIntact = false;
  double p50 = 0, p99 = 0;
  double handshakeMs = 0;
  long rssA = 0, rssB = 0;
};

// iperf3 from A to B for `seconds`; Gbit/s and the CPU per GiB of both device processes.
void iperf(NetnsPair& p, int streams, int seconds, double& gbit, double& cpuA, double& cpuB) {
  const double a0 = bench::processCPU(p.peerPid(A)), b0 = bench::processCPU(p.peerPid(B));
  auto run = p.run(A, "iperf3 -J -c 10.9.0.2 -t " + std::to_string(seconds) + " -P " + std::to_string(streams),
                   std::chrono::seconds(seconds + 30));
  const double a1 = bench::processCPU(p.peerPid(A)), b1 = bench::processCPU(p.peerPid(B));
  if (run.exit != 0) {
    std::fprintf(stderr, "iperf3 failed: %s\n", run.output.c_str());
    return;
  }
  const auto json = boost::json::parse(run.output.substr(run.output.find('{')));
  const auto& sum = json.at("end").at("sum_received");
  gbit = sum.at("bits_per_second").to_number<double>() / 1e9;
  const double gib = sum.at("bytes").to_number<double>() / (1 << 30);
  cpuA = gib > 0 ? (a1 - a0) / gib : 0;
  cpuB = gib > 0 ? (b1 - b0) / gib : 0;
}

Figures measure(Kind kind, int seconds) {
  Figures f;
  auto pair = NetnsPair::create(QN_WG_PEER_PATH, {.kind = kind}, {.kind = kind});
  if (!pair) {
    std::fprintf(stderr, "pair: %s\n", pair.error().text().c_str());
    return f;
  }
  auto& p = **pair;
  std::this_thread::sleep_for(1s);
  f.rssA = bench::residentKiB(p.peerPid(A));
  f.rssB = bench::residentKiB(p.peerPid(B));
  (void)p.run(A, "ping -c 1 -W 5 10.9.0.2");
  auto server = p.spawn(B, "iperf3 -s -B 10.9.0.2");
  std::this_thread::sleep_for(500ms);
  iperf(p, 1, seconds, f.gbit1, f.cpuA1, f.cpuB1);
  iperf(p, 4, seconds, f.gbit4, f.cpuA4, f.cpuB4);
  if (server) (void)server->stop();

  auto dir = fixtures::TempDir::create("quarno-wg-bench");
  const auto in = (dir->path() / "in").string(), out = (dir->path() / "out").string();
  fixtures::runShell("head -c 104857600 /dev/urandom > " + in);
  auto sink = p.spawn(B, "socat -u TCP-LISTEN:9000,bind=10.9.0.2,reuseaddr OPEN:" + out + ",creat,trunc");
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  p.run(A, "socat -u FILE:" + in + " TCP:10.9.0.2:9000", 120s);
  if (sink) (void)sink->wait(30s);
  f.bulkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.bulkIntact = fixtures::runShell("cmp -s " + in + " " + out).exit == 0;

  const auto pings = pingTimes(p.run(A, "ping -c 100 -i 0.2 10.9.0.2", 60s).output);
  f.p50 = percentile(pings, 0.5);
  f.p99 = percentile(pings, 0.99);

  std::vector<double> first;
  for (int i = 0; i < 5; ++i) {
    if (!p.resetPeer(A) || !p.resetPeer(B)) break;
    const auto t = pingTimes(p.run(A, "ping -c 1 -W 5 10.9.0.2").output);
    if (!t.empty()) first.push_back(t[0]);
  }
  f.handshakeMs = percentile(first, 0.5);
  return f;
}

// ns per 1420-byte packet sealed in place, one core.
void cipherHarness() {
  constexpr int kPackets = 200000;
  std::vector<std::uint8_t> buf(1420 + 16);
  wireguard::crypto::Bytes32 key{};
  wireguard::crypto::randomBytes(key);
  wireguard::crypto::DataCipher c;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) c.seal(key, i, buf.data(), 1420);
  const double openssl =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kPackets;
  std::vector<std::uint8_t> outBuf(1420 + 16);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) wireguard::crypto::seal(outBuf.data(), key, i, {buf.data(), 1420}, {});
  const double sodium =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kPackets;
  std::printf("\nChaCha20-Poly1305, 1420-byte packet, one core:\n");
  std::printf("  OpenSSL EVP   %7.0f ns/packet  %5.2f GB/s\n", openssl, 1420 / openssl);
  std::printf("  libsodium     %7.0f ns/packet  %5.2f GB/s   OpenSSL is %s as fast\n", sodium, 1420 / sodium,
              bench::ratio(sodium, openssl).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
  cipherHarness();
  if (auto why = NetnsPair::unavailable(true); !why.empty()) {
    std::printf("\nskipped the device comparison: %s\n", why.c_str());
    return 0;
  }
  const Figures ours = measure(Kind::Ours, seconds);
  const Figures go = measure(Kind::WireguardGo, seconds);
  std::printf("\nWireGuard devices, veth pair between two namespaces, MTU 1420 (ours / wireguard-go = ratio)\n");
  auto row = [](const char* what, double o, double g, const char* unit) {
    std::printf("  %-34s %9.3f %9.3f %s  %s\n", what, o, g, unit, bench::ratio(o, g).c_str());
  };
  row("iperf3 1 stream", ours.gbit1, go.gbit1, "Gbit/s");
  row("iperf3 4 streams", ours.gbit4, go.gbit4, "Gbit/s");
  row("CPU per GiB, sender, 1 stream", ours.cpuA1, go.cpuA1, "s");
  row("CPU per GiB, receiver, 1 stream", ours.cpuB1, go.cpuB1, "s");
  row("CPU per GiB, sender, 4 streams", ours.cpuA4, go.cpuA4, "s");
  row("CPU per GiB, receiver, 4 streams", ours.cpuB4, go.cpuB4, "s");
  row("100 MiB transfer", ours.bulkSeconds, go.bulkSeconds, "s");
  std::printf("  %-34s %9s %9s\n", "100 MiB intact", ours.bulkIntact ? "yes" : "NO", go.bulkIntact ? "yes" : "NO");
  row("ping p50 (100 at -i 0.2)", ours.p50, go.p50, "ms");
  row("ping p99", ours.p99, go.p99, "ms");
  row("first ping after a handshake (p50 of 5)", ours.handshakeMs, go.handshakeMs, "ms");
  row("idle RSS, side A", ours.rssA / 1024.0, go.rssA / 1024.0, "MiB");
  row("idle RSS, side B", ours.rssB / 1024.0, go.rssB / 1024.0, "MiB");
  return 0;
}
