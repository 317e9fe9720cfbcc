#pragma once
// What the benchmarks read about a process they started: its CPU time from
// the kernel's per-process CPU clock (nanoseconds, where /proc's counters
// tick in hundredths of a second), its memory from /proc.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// User and system time of a process, all its threads, in seconds.
inline double processCPU(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  // utime + stime from /proc, in clock ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is index 0, utime 11, stime 12.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident set of a process (VmRSS), in KiB.
inline long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The CPU a process spends while the caller waits `seconds`, in
// milliseconds per second.
inline double idleCPUMillisPerSecond(pid_t pid, int seconds) {
  const double before = processCPU(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (processCPU(pid) - before) * 1000 / seconds;
}

// The agent's idle line: connected, no traffic, after a second for its
// start-up work; nothing when `seconds` is 0.
inline void printIdleCPU(pid_t agent, int seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = idleCPUMillisPerSecond(agent, seconds);
  std::printf("\nagent idle CPU, connected, no traffic: %.3f ms per second over %d s%s (want 0 to the nearest ms)\n",
              idle, seconds, seconds == 60 ? "" : " (--idle-seconds 60 for a full minute)");
}

// "x / base" as " 1.23x", or a dash without a base.
inline std::string ratio(double x, double base) {
  if (base <= 0) return "   -  ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.2fx", x / base);
  return buf;
}

}  // namespace bench
