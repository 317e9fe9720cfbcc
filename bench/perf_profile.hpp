#pragma once
// A CPU profile of one process during a measured run, with perf: sampled on
// the cpu-clock with call graphs, then its top entries printed by shared
// object and symbol.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"

namespace bench {

// Whether perf can be run here at all.
inline bool perfInstalled() { return fixtures::runShell("perf --version").exit == 0; }

// perf recording `pid` into `data` until stopped; nothing when it cannot start.
inline std::optional<fixtures::ChildProcess> startPerfRecord(pid_t pid, const std::filesystem::path& data) {
  auto started = fixtures::ChildProcess::start(
      {.program = fixtures::findProgram("perf"),
       .args = {"record", "-q", "-e", "cpu-clock", "-g", "-p", std::to_string(pid), "-o", data.string()},
       .env = fixtures::inheritEnv({"PATH"}),
       .stderrPath = data.string() + ".log"});
  if (!started) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches before the run starts
  return std::move(*started);
}

// Ends a recording so that its data file is complete.
inline void stopPerfRecord(std::optional<fixtures::ChildProcess>& perf) {
  if (!perf) return;
  (void)perf->signal(SIGINT);
  (void)perf->wait(std::chrono::seconds(60));
  perf.reset();
}

// The share of each shared object (the kernel, libc, the crypto library,
// the program) over 0.5%, under `title`: where the time goes at a glance.
inline void printPerfObjects(const std::filesystem::path& data, const std::string& title) {
  if (!std::filesystem::exists(data)) return;
  auto report = fixtures::runShell(
      "perf report -i " + data.string() + " --no-children --stdio -g none --percent-limit 0.5 --sort dso 2>/dev/null",
      std::chrono::seconds(90));
  std::printf("\n%s (perf, cpu-clock), by shared object:\n ", title.c_str());
  std::istringstream lines(report.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string share, object;
    if (line.empty() || line[0] == '#' || !(words >> share >> object)) continue;
    std::printf(" %s %s", object.c_str(), share.c_str());
  }
  std::printf("\n");
}

// The entries of a recording over 1.5% (5% inclusive), under `title`.
// With `inclusive`, each symbol counts the samples of everything it called
// too, which shows whose calls the kernel's time is spent in.
inline void printPerfTop(const std::filesystem::path& data, const std::string& title, bool inclusive = false) {
  if (!std::filesystem::exists(data)) return;
  auto report = fixtures::runShell("perf report -i " + data.string() + (inclusive ? " --children" : " --no-children") +
                                       " --stdio -g none --percent-limit " + (inclusive ? "5" : "1.5") +
                                       " --sort dso,symbol 2>/dev/null",
                                   std::chrono::seconds(90));
  std::printf("\n%s (perf, cpu-clock), %s over %s%%:\n", title.c_str(),
              inclusive ? "entries with their callees" : "entries", inclusive ? "5" : "1.5");
  std::istringstream lines(report.output);
  int shown = 0;
  for (std::string line; std::getline(lines, line) && shown < 20;) {
    // Frames without a symbol (code built without frame pointers) say nothing.
    if (line.empty() || line[0] == '#' || line.find("[unknown]") != std::string::npos) continue;
    // perf pads its columns to the terminal's width and beyond.
    std::istringstream words(line);
    std::string compact;
    for (std::string w; words >> w;) compact += (compact.empty() ? "" : " ") + w;
    while (compact.ends_with(" -")) compact.resize(compact.size() - 2);
    std::printf("  %s\n", compact.c_str());
    ++shown;
  }
  if (shown == 0) std::printf("  (perf report gave nothing: %s)\n", report.output.substr(0, 200).c_str());
}

}  // namespace bench
