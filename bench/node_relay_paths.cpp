#include "node_relay_paths.hpp"

#include <chrono>
#include <thread>

#include "perf_profile.hpp"
#include "proc_stats.hpp"

namespace bench::relay {
namespace {

using namespace std::chrono_literals;

double cpuOf(pid_t pid) { return pid > 0 ? processCPU(pid) : 0; }

// CPU readings of every process a run involves.
struct CPUSnapshot {
  double senderRole, senderDevice, receiverRole, receiverDevice, standIn;
  static CPUSnapshot of(const PathProcesses& p) {
    return {cpuOf(p.sender.role), cpuOf(p.sender.device), cpuOf(p.receiver.role), cpuOf(p.receiver.device),
            cpuOf(p.standIn)};
  }
};

base::Result<BulkFigures> bulkRun(PathProcesses& p, int streams, std::uint64_t bytes,
                                  const std::filesystem::path& perfData) {
  std::optional<fixtures::ChildProcess> perf;
  if (!perfData.empty()) perf = startPerfRecord(p.sender.role, perfData);
  const auto before = CPUSnapshot::of(p);
  auto answer = ask(p.source, "bulk " + std::to_string(streams) + " " + std::to_string(bytes));
  const auto after = CPUSnapshot::of(p);
  stopPerfRecord(perf);
  if (!answer) return base::fail(answer.error());
  if (!answer->at("ok").as_bool()) return base::fail(std::string(answer->at("error").as_string()));
  const double seconds = answer->at("seconds").to_number<double>();
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  BulkFigures f;
  f.gbit = static_cast<double>(bytes) * 8 / seconds / 1e9;
  f.senderRole = (after.senderRole - before.senderRole) / gib;
  f.senderDevice = (after.senderDevice - before.senderDevice) / gib;
  f.receiverRole = (after.receiverRole - before.receiverRole) / gib;
  f.receiverDevice = (after.receiverDevice - before.receiverDevice) / gib;
  f.standIn = (after.standIn - before.standIn) / gib;
  return f;
}

}  // namespace

base::Result<fixtures::ChildProcess> startRole(const std::vector<std::string>& prefix,
                                               const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> all = prefix;
  all.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  all.insert(all.end(), args.begin(), args.end());
  const std::string program = all.front();
  all.erase(all.begin());
  return fixtures::ChildProcess::start(
      {.program = program, .args = all, .env = fixtures::inheritEnv({"PATH"}), .stderrPath = log, .pipeInput = true});
}

base::Result<boost::json::object> awaitRoleLine(fixtures::ChildProcess& role, const char* key) {
  auto line =
      role.awaitJSON([key](const boost::json::object& o) { return o.contains(key) || o.contains("error"); }, 60s);
  if (!line) return base::fail(line.error());
  if (const auto* e = line->if_contains("error"); e && !line->contains(key))
    return base::fail(std::string(e->as_string()));
  return line;
}

base::Result<boost::json::object> ask(fixtures::ChildProcess& role, const std::string& command) {
  if (auto w = role.writeInput(command + "\n"); !w) return base::fail(w.error());
  auto line = role.readJSON(120s);
  if (!line) return base::fail("no answer to \"" + command + "\": " + line.error().text());
  if (!line->is_object()) return base::fail("an answer that is not an object");
  return line->as_object();
}

PathFigures measurePath(PathProcesses& p, const RunPlan& plan) {
  PathFigures f;
  // The first connections settle handshakes and windows before anything counts.
  if (auto warm = ask(p.source, "bulk 1 " + std::to_string(16 << 20)); !warm || !warm->at("ok").as_bool()) {
    f.error = "warm-up: " + (warm ? std::string(warm->at("error").as_string()) : warm.error().text());
    return f;
  }
  auto one = bulkRun(p, 1, plan.bytes, plan.perfData);
  if (!one) {
    f.error = "1 stream: " + one.error().text();
    return f;
  }
  f.one = *one;
  auto four = bulkRun(p, 4, plan.bytes, {});
  if (!four) {
    f.error = "4 streams: " + four.error().text();
    return f;
  }
  f.four = *four;
  auto echo = ask(p.source, "echo " + std::to_string(plan.echoes));
  if (!echo || !echo->at("ok").as_bool()) {
    f.error = "echo: " + (echo ? std::string(echo->at("error").as_string()) : echo.error().text());
    return f;
  }
  f.p50 = echo->at("p50").to_number<double>();
  f.p99 = echo->at("p99").to_number<double>();
  return f;
}

void endRole(fixtures::ChildProcess& role) {
  role.closeInput();
  if (!role.wait(15s)) {
    std::fprintf(stderr, "a role process did not end on its own; stopping it\n");
    (void)role.stop();
  }
}

}  // namespace bench::relay
