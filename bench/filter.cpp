// The TUN mode's packet filter:
//   ns per packet for Filter::outbound and Filter::inbound with 8,192 tracked
//   flows and 100 rules (Google Benchmark), beside sealing and opening one
//   1400-byte packet with the WireGuard data-packet cipher, and the filter's
//   share of that (target: at most 5 %);
//   the virtual DNS's queries per second over UDP through a kernel TUN against
//   dnsmasq on a veth address, both loaded by dnsperf (filter_dns.cpp).
//
//   bench_filter [--dns-seconds N (0: none)] [--profile] [Google Benchmark flags]
//   (on a busy machine, --benchmark_repetitions=5 --benchmark_report_aggregates_only=true: the shares use medians)
//   (the DNS part needs root, /dev/net/tun, dnsmasq and dnsperf; it is skipped with the reason otherwise)
#include "filter.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "filter_dns.hpp"
#include "netmap/dns_zone.hpp"
#include "netstack_fixture/namespace.hpp"

namespace {

using wgnet::Ip4;

constexpr int kPeers = 128;
constexpr int kPortsPerPeer = 64;  // 8,192 flows in all
constexpr int kFlows = kPeers * kPortsPerPeer;
constexpr int kRules = 100;
constexpr std::size_t kPacket = 1400;
constexpr std::uint16_t kServicePort = 443;
constexpr std::uint16_t kFirstPort = 40000;

const Ip4 kSelf = boost::asio::ip::make_address_v4("100.64.0.2");
const Ip4 kResolver = boost::asio::ip::make_address_v4("100.64.0.1");

const std::uint32_t kFirstPeer = boost::asio::ip::make_address_v4("100.64.1.1").to_uint();

Ip4 peerAt(int i) { return Ip4(kFirstPeer + static_cast<std::uint32_t>(i)); }

// The system's side of the filter when nothing but the decisions is measured.
class nullDevice final : public tun::Device {
 public:
  base::Result<std::size_t> Read(std::span<const std::span<std::byte>>, std::span<std::size_t>, std::size_t) override {
    return base::fail("no packets here");
  }
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t) override {
    return bufs.size();
  }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("null"); }
  base::Result<tun::Event> NextEvent() override { return base::fail("no events here"); }
  int File() override { return -1; }
  base::Result<void> Close() override { return {}; }
  std::size_t BatchSize() override { return 1; }
};

// A filter that tracks every flow the benchmarks use, behind 100 rules of
// which only the last allows the new inbound flow measured.
struct rig {
  std::shared_ptr<wgnet::Filter> filter =
      wgnet::NewFilter(std::make_shared<nullDevice>(), kSelf, kResolver, netmap::kDNSZone);
  base::Bytes out = wgnet::buildTCP(0, kSelf, peerAt(0), kFirstPort, kServicePort, 1, 1, wgnet::kTCPAck,
                                    base::Bytes(kPacket - 40, 0x5a));
  base::Bytes in = wgnet::buildTCP(0, peerAt(0), kSelf, kServicePort, kFirstPort, 1, 1, wgnet::kTCPAck,
                                   base::Bytes(kPacket - 40, 0x5a));
  base::Bytes syn = wgnet::buildTCP(0, peerAt(kPeers - 1), kSelf, 50000, 22, 1, 0, wgnet::kTCPSyn, {});

  rig() {
    std::vector<Ip4> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(peerAt(i));
    filter->SetPeers(peers);
    std::vector<protocol::NetACLRule> rules;
    for (int i = 0; i + 1 < kRules; ++i)
      rules.push_back({.ID = "r" + std::to_string(i),
                       .Src = {"10." + std::to_string(i) + ".0.0/16", "172.16." + std::to_string(i) + ".0/24"},
                       .Proto = "tcp",
                       .Ports = "22"});
    rules.push_back({.ID = "ssh", .Src = {"100.64.1.0/24"}, .Proto = "tcp", .Ports = "22"});
    filter->SetRules(rules);
    filter->SetAccessLog(true);
    std::optional<base::Bytes> reply;
    for (int i = 0; i < kFlows; ++i) filter->outbound(outFlow(i), reply);
  }
  // The flow's packet in the one buffer, as the device's reader would hand it over.
  base::ByteView outFlow(int i) {
    setFlow(out.data() + 16, out.data() + 20, i);
    return out;
  }
  base::ByteView inFlow(int i) {
    setFlow(in.data() + 12, in.data() + 22, i);
    return in;
  }
  static void setFlow(std::uint8_t* peer, std::uint8_t* port, int i) {
    wgnet::putBE32(peer, kFirstPeer + static_cast<std::uint32_t>(i % kPeers));
    wgnet::putBE16(port, static_cast<std::uint16_t>(kFirstPort + i / kPeers));
  }
};

rig& theRig() {
  static rig r;
  return r;
}

void BM_FilterOutbound(benchmark::State& state) {
  auto& r = theRig();
  std::optional<base::Bytes> reply;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.filter->outbound(r.outFlow(i), reply));
    i = (i + 1) % kFlows;
  }
  if (r.filter->Stats().Conntrack != kFlows) state.SkipWithError("the flows are not all tracked");
}
BENCHMARK(BM_FilterOutbound);

void BM_FilterInbound(benchmark::State& state) {
  auto& r = theRig();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.filter->inbound(r.inFlow(i)));
    i = (i + 1) % kFlows;
  }
  if (r.filter->Stats().DroppedIn != 0) state.SkipWithError("answers to tracked flows were dropped");
}
BENCHMARK(BM_FilterInbound);

void BM_FilterInboundNewFlow(benchmark::State& state) {
  auto& r = theRig();
  for (auto _ : state) benchmark::DoNotOptimize(r.filter->inbound(r.syn));
  (void)r.filter->DrainAccessLog();
}
BENCHMARK(BM_FilterInboundNewFlow);

void BM_SealOpen1400(benchmark::State& state) {
  wireguard::crypto::Bytes32 key{};
  wireguard::crypto::randomBytes(key);
  wireguard::crypto::DataCipher cipher;
  std::vector<std::uint8_t> buf(kPacket + wireguard::crypto::kTagLen, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    cipher.seal(key, counter, buf.data(), kPacket);
    if (!cipher.open(key, counter, buf.data(), buf.size())) state.SkipWithError("the sealed packet did not open");
    ++counter;
  }
}
BENCHMARK(BM_SealOpen1400);

// Keeps each benchmark's time per iteration (ns) beside the usual console
// table: the median when it runs repeatedly (--benchmark_repetitions).
class keepingReporter final : public benchmark::ConsoleReporter {
 public:
  keepingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const auto& name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians_.contains(name)))
        ns[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;

 private:
  std::set<std::string> medians_;
};

void printShares(const std::map<std::string, double>& ns) {
  const auto at = [&](const char* name) {
    const auto it = ns.find(name);
    return it == ns.end() ? 0.0 : it->second;
  };
  const double sealOpen = at("BM_SealOpen1400");
  std::printf("\nFilter per packet (%d tracked flows, %d rules) beside one %zu-byte packet sealed and opened:\n",
              kFlows, kRules, kPacket);
  bool met = sealOpen > 0;
  const auto row = [&](const char* what, double v, bool counts) {
    const double share = sealOpen > 0 ? 100 * v / sealOpen : 0;
    std::printf("  %-40s %8.1f ns  %5.2f %% of seal+open%s\n", what, v, share, counts ? "" : "  (not in the target)");
    if (counts && share > 5) met = false;
  };
  row("outbound, a tracked flow", at("BM_FilterOutbound"), true);
  row("inbound, the answer to a tracked flow", at("BM_FilterInbound"), true);
  row("inbound, a new flow past 100 rules", at("BM_FilterInboundNewFlow"), false);
  std::printf("  %-40s %8.1f ns\n", "seal + open, data-packet cipher", sealOpen);
  if (sealOpen > 0) std::printf("  target: each direction at most 5 %% of seal+open: %s\n", met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  // Before Google Benchmark or anything else starts a thread.
  const std::string noNamespace = netstack::fixture::enterNetNamespace();
  bench::filter::DNSOptions dns;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dns-seconds") == 0 && i + 1 < argc)
      dns.seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--profile") == 0)
      dns.profile = true;
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  keepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printShares(reporter.ns);

  if (dns.seconds <= 0) return 0;
  if (!noNamespace.empty()) {
    std::printf("\nskipped the virtual DNS against dnsmasq: %s\n", noNamespace.c_str());
    return 0;
  }
  bench::filter::compareDNS(dns);
  return 0;
}
