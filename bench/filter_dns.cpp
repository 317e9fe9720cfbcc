#include "filter_dns.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "filter.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/temp_dir.hpp"
#include "netmap/dns_zone.hpp"
#include "perf_profile.hpp"
#include "proc_stats.hpp"
#include "tun/linux_tun.hpp"

namespace bench::filter {
namespace {

using namespace std::chrono_literals;
using wgnet::Ip4;

constexpr int kNames = 100;
constexpr const char* kSelf = "100.64.0.2";
constexpr const char* kResolver = "100.64.0.1";
constexpr const char* kUnderlayHere = "192.168.79.1";
constexpr const char* kDnsmasqAt = "192.168.79.2";

std::string nameAt(int i) { return "peer" + std::to_string(i) + "." + std::string(netmap::kDNSZone); }
std::string addressAt(int i) { return "100.64.1." + std::to_string(i + 1); }

struct rate {
  bool ok = false;
  double qps = 0;
  long completed = 0;
  long lost = 0;
  double cpuSeconds = 0;  // of the answering process during the run
  std::string error;
};

long field(const std::string& text, const char* label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(std::string(label) + R"(:\s+([0-9]+))"))) return -1;
  return std::stol(m[1]);
}

// dnsperf against `server` for `seconds`, with the CPU `pid` spent meanwhile.
rate runDnsperf(const std::string& server, const std::filesystem::path& queries, int seconds, pid_t pid) {
  rate r;
  const double before = bench::processCPU(pid);
  const auto run = fixtures::runShell(
      "dnsperf -s " + server + " -d " + queries.string() + " -l " + std::to_string(seconds) + " -q 100 -t 2",
      std::chrono::seconds(seconds + 60));
  r.cpuSeconds = bench::processCPU(pid) - before;
  std::smatch m;
  if (run.exit != 0 || !std::regex_search(run.output, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
    r.error = "dnsperf: " + run.output.substr(0, 400);
    return r;
  }
  r.ok = true;
  r.qps = std::stod(m[1]);
  r.completed = field(run.output, "Queries completed");
  r.lost = field(run.output, "Queries lost");
  return r;
}

// True once dig gets `want` for `name` from `server`.
bool answers(const std::string& server, const std::string& name, const std::string& want) {
  for (int i = 0; i < 50; ++i) {
    const auto got = fixtures::runShell("dig @" + server + " +time=1 +tries=1 +short " + name);
    if (got.exit == 0 && got.output == want + "\n") return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Our resolver as TUN mode runs it: a kernel TUN with the filter in front,
// read by one thread as the WireGuard device's TUN reader does (the filter
// answers the queries inside Read and writes the answers back).
class ourResolver {
 public:
  static base::Result<std::unique_ptr<ourResolver>> start() {
    auto made = tun::createTUN("qnfdns%d", 1420);
    if (!made) return base::fail(made.error());
    std::shared_ptr<tun::Device> dev = std::move(*made);
    auto name = dev->Name();
    if (!name) return base::fail(name.error());
    std::ofstream("/proc/sys/net/ipv6/conf/" + *name + "/disable_ipv6") << "1\n";
    if (!fixtures::runIp("addr add " + std::string(kSelf) + "/24 dev " + *name) ||
        !fixtures::runIp("link set " + *name + " up"))
      return base::fail("cannot configure " + *name);
    std::unique_ptr<ourResolver> r(new ourResolver);
    r->filter_ = wgnet::NewFilter(dev, boost::asio::ip::make_address_v4(kSelf),
                                  boost::asio::ip::make_address_v4(kResolver), netmap::kDNSZone);
    wgnet::dnsNameTable names;
    for (int i = 0; i < kNames; ++i) names[nameAt(i)] = boost::asio::ip::make_address_v4(addressAt(i));
    r->filter_->SetDNSNames(std::move(names));
    r->reader_ = std::thread([f = r->filter_] {
      const std::size_t batch = std::max<std::size_t>(1, f->BatchSize());
      std::vector<std::vector<std::byte>> storage(batch, std::vector<std::byte>(2048));
      std::vector<std::span<std::byte>> bufs(storage.begin(), storage.end());
      std::vector<std::size_t> sizes(batch);
      while (f->Read(bufs, sizes, 16)) {
      }
    });
    return r;
  }
  ~ourResolver() {
    (void)filter_->Close();
    if (reader_.joinable()) reader_.join();
  }
  wgnet::FilterStats stats() const { return filter_->Stats(); }

 private:
  ourResolver() = default;
  std::shared_ptr<wgnet::Filter> filter_;
  std::thread reader_;
};

// dnsmasq in a named namespace, joined to ours by a veth, answering the
// names of a hosts file and nothing else of the zone.
class dnsmasqPeer {
 public:
  static base::Result<std::unique_ptr<dnsmasqPeer>> start(const fixtures::TempDir& dir,
                                                          const std::filesystem::path& hosts) {
    std::unique_ptr<dnsmasqPeer> p(new dnsmasqPeer);
    const std::string tag = std::to_string(::getpid());
    p->ns_ = "qnfdm" + tag;
    const std::string here = "qfd" + tag + "a", there = "qfd" + tag + "b";
    const auto made = fixtures::runShell("set -e\nip netns add " + p->ns_ + "\nip link add " + here +
                                         " type veth peer name " + there + " netns " + p->ns_ + "\nip addr add " +
                                         kUnderlayHere + "/24 dev " + here + "\nip link set " + here + " up\nip -n " +
                                         p->ns_ + " addr add " + kDnsmasqAt + "/24 dev " + there + "\nip -n " + p->ns_ +
                                         " link set " + there + " up\nip -n " + p->ns_ + " link set lo up\n");
    if (made.exit != 0) return base::fail("namespace and veth: " + made.output);
    auto child = fixtures::ChildProcess::start(
        {.program = "/usr/sbin/ip",
         .args = {"netns", "exec", p->ns_, fixtures::findProgram("dnsmasq").string(), "--keep-in-foreground",
                  "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts.string(),
                  "--listen-address=" + std::string(kDnsmasqAt), "--bind-interfaces",
                  "--local=/" + std::string(netmap::kDNSZone) + "/", "--user=root", "--group=root",
                  "--pid-file=", "--log-facility=" + (dir.path() / "dnsmasq.log").string()},
         .env = fixtures::inheritEnv({"PATH"}),
         .stderrPath = dir.path() / "dnsmasq.err"});
    if (!child) return base::fail(child.error());
    p->child_.emplace(std::move(*child));
    return p;
  }
  ~dnsmasqPeer() {
    if (child_) (void)child_->stop(3s);
    if (!ns_.empty()) fixtures::runShell("ip netns del " + ns_);
  }
  pid_t pid() const { return child_->pid(); }

 private:
  dnsmasqPeer() = default;
  std::string ns_;
  std::optional<fixtures::ChildProcess> child_;
};

void printRow(const char* what, const rate& r) {
  if (!r.ok) {
    std::printf("  %-32s failed: %s\n", what, r.error.c_str());
    return;
  }
  const double perQuery = r.completed > 0 ? r.cpuSeconds / static_cast<double>(r.completed) * 1e6 : 0;
  std::printf("  %-32s %12.1f %10ld %10ld %10.2f us\n", what, r.qps, r.completed, r.lost, perQuery);
}

}  // namespace

void compareDNS(const DNSOptions& options) {
  for (const char* tool : {"dnsperf", "dnsmasq", "dig"})
    if (fixtures::findProgram(tool).empty()) {
      std::printf("\nskipped the virtual DNS against dnsmasq: %s is not installed\n", tool);
      return;
    }
  auto dir = fixtures::TempDir::create("quarno-filter-dns");
  if (!dir) {
    std::printf("\nskipped the virtual DNS against dnsmasq: %s\n", dir.error().text().c_str());
    return;
  }
  const auto queries = dir->path() / "queries", hosts = dir->path() / "hosts";
  {
    std::ofstream q(queries), h(hosts);
    for (int i = 0; i < kNames; ++i) {
      q << nameAt(i) << " A\n";
      h << addressAt(i) << " " << nameAt(i) << "\n";
    }
  }
  auto ours = ourResolver::start();
  if (!ours) {
    std::printf("\nskipped the virtual DNS against dnsmasq: %s\n", ours.error().text().c_str());
    return;
  }
  auto theirs = dnsmasqPeer::start(*dir, hosts);
  if (!theirs) {
    std::printf("\nskipped the virtual DNS against dnsmasq: %s\n", theirs.error().text().c_str());
    return;
  }
  if (!answers(kResolver, nameAt(7), addressAt(7)) || !answers(kDnsmasqAt, nameAt(7), addressAt(7))) {
    std::printf("\nskipped the virtual DNS against dnsmasq: a resolver does not answer (%s)\n",
                fixtures::readTextFile(dir->path() / "dnsmasq.err").c_str());
    return;
  }

  std::optional<fixtures::ChildProcess> perf;
  if (options.profile && bench::perfInstalled()) perf = bench::startPerfRecord(::getpid(), dir->path() / "perf.data");
  const rate ourRate = runDnsperf(kResolver, queries, options.seconds, ::getpid());
  bench::stopPerfRecord(perf);
  const rate theirRate = runDnsperf(kDnsmasqAt, queries, options.seconds, (*theirs)->pid());

  std::printf("\nVirtual DNS over UDP, dnsperf -q 100 for %d s each, the same %d names (CPU: the answering process)\n",
              options.seconds, kNames);
  std::printf("  %-32s %12s %10s %10s %13s\n", "", "queries/s", "completed", "lost", "CPU per query");
  printRow("ours: TUN, filter, virtual DNS", ourRate);
  printRow("dnsmasq on a veth address", theirRate);
  if (ourRate.ok && theirRate.ok)
    std::printf("  ours / dnsmasq %s   target: at least dnsmasq's rate: %s\n",
                bench::ratio(ourRate.qps, theirRate.qps).c_str(), ourRate.qps >= theirRate.qps ? "met" : "NOT met");
  std::printf("  the filter counted %llu packets to the resolver\n",
              static_cast<unsigned long long>((*ours)->stats().DNSServed));
  if (options.profile) bench::printPerfTop(dir->path() / "perf.data", "ours during its run");
}

}  // namespace bench::filter
