#include "net_share_iperf.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "proc_stats.hpp"

namespace bench::share {

base::Result<IperfFigures> runIperf(const IperfRun& run) {
  std::vector<std::string> line = run.prefix;
  line.push_back(fixtures::findProgram("iperf3").string());
  line.insert(line.end(), {"-c", run.host, "-p", std::to_string(run.port), "-P", std::to_string(run.streams), "-t",
                           std::to_string(run.seconds), "--json"});
  const std::string program = line.front();
  line.erase(line.begin());

  std::vector<double> before;
  for (pid_t pid : run.measured) before.push_back(processCPU(pid));
  auto client =
      fixtures::ChildProcess::start({.program = program, .args = line, .env = fixtures::inheritEnv({"PATH"})});
  if (!client) return base::fail("iperf3: " + client.error().text());
  auto out = client->readRest(std::chrono::seconds(run.seconds + 60));
  (void)client->wait(std::chrono::seconds(10));
  std::vector<double> after;
  for (pid_t pid : run.measured) after.push_back(processCPU(pid));
  if (!out) return base::fail("iperf3 gave no report: " + out.error().text());

  boost::system::error_code ec;
  const auto report = boost::json::parse(*out, ec);
  if (ec || !report.is_object()) return base::fail("iperf3's report is not JSON: " + out->substr(0, 300));
  if (const auto* e = report.as_object().if_contains("error"))
    return base::fail("iperf3: " + boost::json::serialize(*e));
  const auto& end = report.at("end").as_object();
  const auto& received = end.at("sum_received").as_object();
  IperfFigures f;
  const double bytes = received.at("bytes").to_number<double>();
  const double seconds = received.at("seconds").to_number<double>();
  if (bytes <= 0 || seconds <= 0) return base::fail("iperf3 moved nothing");
  f.gbit = received.at("bits_per_second").to_number<double>() / 1e9;
  f.gib = bytes / (1ull << 30);
  for (std::size_t i = 0; i < before.size(); ++i) f.cpu.push_back((after[i] - before[i]) / f.gib);
  // iperf3 reports its CPU as a share of one core over the run.
  if (const auto* cpu = end.if_contains("cpu_utilization_percent")) {
    f.clientCPU = cpu->at("host_total").to_number<double>() / 100 * seconds / f.gib;
    f.serverCPU = cpu->at("remote_total").to_number<double>() / 100 * seconds / f.gib;
  }
  return f;
}

void measureBulk(BulkPair& f, IperfRun run, int seconds) {
  // The first run settles handshakes and windows before anything counts.
  run.streams = 1;
  run.seconds = 2;
  if (auto warm = runIperf(run); !warm) {
    f.error = "warm-up: " + warm.error().text();
    return;
  }
  run.seconds = seconds;
  auto one = runIperf(run);
  if (!one) {
    f.error = "1 stream: " + one.error().text();
    return;
  }
  f.one = *one;
  run.streams = 4;
  auto four = runIperf(run);
  if (!four) {
    f.error = "4 streams: " + four.error().text();
    return;
  }
  f.four = *four;
}

}  // namespace bench::share
