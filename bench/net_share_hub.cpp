#include "net_share_hub.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "fixtures/local_peer.hpp"
#include "fixtures/test_ca.hpp"
#include "net_standin.hpp"

namespace bench::share {
namespace {

using Clock = std::chrono::steady_clock;

// The stand-in's log, one file.
class FileSink : public base::LogSink {
 public:
  explicit FileSink(const std::filesystem::path& path) : out_(path, std::ios::app) {}
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

base::Result<std::unique_ptr<service::Server>> startHubStandIn(const ShareNamespaces& ns,
                                                               const std::filesystem::path& dir, std::string& caPath,
                                                               service::NetScript script) {
  auto ca = fixtures::TestCA::create();
  if (!ca) return base::fail(ca.error());
  auto cert = ca->issueServer({ShareNamespaces::kStandInAddress});
  if (!cert) return base::fail(cert.error());
  caPath = (dir / "ca.crt").string();
  if (auto written = fixtures::writeFile(caPath, ca->certPem(), 0644); !written) return base::fail(written.error());

  service::Options o;
  o.listen = std::string(ShareNamespaces::kStandInAddress) + ":0";
  o.token = kBenchToken;
  o.tlsCertPem = cert->certPem;
  o.tlsKeyPem = cert->keyPem;
  o.publicHTTP = false;
  o.inboxLimit = 256;
  o.pingEvery = std::chrono::seconds(o.handshake.ack.HeartbeatIntervalS);
  o.net = std::move(script);
  o.log = base::Logger(base::LoggerOptions{.sink = std::make_shared<FileSink>(dir / "standin.log")});
  return ns.within(Place::Hub, [&o] { return service::Server::start(std::move(o)); });
}

}  // namespace

base::Result<void> startHub(Hub& hub, const std::filesystem::path& dir, service::NetScript script) {
  if (auto why = ShareNamespaces::unavailable(); !why.empty()) return base::fail("skipped: " + why);
  std::filesystem::create_directories(dir);
  auto ns = ShareNamespaces::create();
  if (!ns) return base::fail(ns.error());
  hub.ns = std::move(*ns);
  auto standIn = startHubStandIn(*hub.ns, dir, hub.caPath, std::move(script));
  if (!standIn) return base::fail("stand-in: " + standIn.error().text());
  hub.standIn = std::move(*standIn);
  return {};
}

base::Result<fixtures::ChildProcess> startIperfServer(const ShareNamespaces& ns, Place p,
                                                      const std::filesystem::path& dir, std::uint16_t port,
                                                      const std::string& bind) {
  auto args = ns.exec(p);
  args.insert(args.end(), {fixtures::findProgram("iperf3").string(), "-s", "-p", std::to_string(port), "--logfile",
                           (dir / "iperf3-s.log").string()});
  if (!bind.empty()) args.insert(args.end(), {"-B", bind});
  const std::string ip = args.front();
  args.erase(args.begin());
  auto server = fixtures::ChildProcess::start(
      {.program = ip, .args = args, .env = fixtures::inheritEnv({"PATH"}), .stderrPath = dir / "iperf3-s.err"});
  if (!server) return base::fail("iperf3 -s: " + server.error().text());
  if (auto up = ns.within(p, [port] { return fixtures::awaitPort(port, std::chrono::seconds(10)); }); !up)
    return base::fail("iperf3 -s did not start: " + up.error().text());
  return std::move(*server);
}

bool allPaths(const service::NetStatusRecord& r, const char* path) {
  return !r.latest.Paths.empty() &&
         std::all_of(r.latest.Paths.begin(), r.latest.Paths.end(), [&](const auto& p) { return p.Path == path; });
}

std::string pathsText(const service::Server& server, const std::string& node) {
  auto st = server.netStatus(node);
  if (!st) return st.error().text();
  std::string out;
  for (const auto& p : st->latest.Paths) {
    out += (out.empty() ? "" : ", ") + p.Path;
    if (p.RTTMs > 0) out += " (" + std::to_string(p.RTTMs) + " ms)";
  }
  return out.empty() ? "no peers" : out;
}

base::Result<void> awaitPaths(const service::Server& server, const std::vector<std::string>& nodes, const char* path,
                              std::chrono::seconds wait) {
  const auto all = [path](const service::NetStatusRecord& r) { return allPaths(r, path); };
  const auto until = Clock::now() + wait;
  for (const auto& node : nodes) {
    const auto left = std::chrono::duration_cast<service::Millis>(until - Clock::now());
    if (server.awaitNetStatus(node, all, std::max(left, service::Millis(1)))) continue;
    std::string seen;
    for (const auto& n : nodes) seen += (seen.empty() ? "" : ", ") + n + " " + pathsText(server, n);
    return base::fail("no " + std::string(path) + " path within " + std::to_string(wait.count()) + " s: " + seen);
  }
  return {};
}

}  // namespace bench::share
