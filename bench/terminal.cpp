// Remote terminals against ssh -tt to an sshd on loopback, in one run:
//   (a) the stand-in's terminal listener -> the agent over a TLS link -> a shell on a pty,
//   (b) ssh -tt -> sshd -> a shell on a pty.
// (1) Keystroke echo: one byte typed into a terminal in canonical echo mode
//     (`cat` reading it) until its echo comes back, p50 and p99.
// (2) Output: `cat` of a SIZE MiB file on a terminal without output
//     processing, in MB/s, with the CPU per MB of the agent (and of the stand-in)
//     and of the sshd processes.
// The paths take turns in ROUNDS rounds. The stand-in (quarno-devservice) and
// the agent (quarno-agent-host) run as processes of their own.
//
//   bench_terminal [--mib SIZE (256)] [--echoes N (3000)] [--rounds N (3)]
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/local_peer.hpp"
#include "fixtures/sshd.hpp"
#include "proc_stats.hpp"
#include "process/child.hpp"
#include "tunnel_rig.hpp"

namespace {

using namespace std::chrono_literals;
using bench::processCPU;
using bench::ratio;
using Clock = std::chrono::steady_clock;

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const auto put = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// One terminal: a descriptor that carries what is typed one way and what the
// terminal shows the other.
class Term {
 public:
  explicit Term(int fd) : fd_(fd) {}
  Term(Term&& o) noexcept : fd_(std::exchange(o.fd_, -1)), seen_(std::move(o.seen_)) {}
  ~Term() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool type(std::string_view s) { return writeAll(fd_, s); }
  // Reads until `part` has been seen; what came after it stays for the next call.
  bool awaitText(std::string_view part, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto at = seen_.find(part); at != std::string::npos) {
        seen_.erase(0, at + part.size());
        return true;
      }
      if (Clock::now() > end || !readSome(end)) return false;
    }
  }
  // Reads and counts `n` bytes (plus what the first read held beyond).
  bool drainBytes(std::uint64_t n, std::chrono::milliseconds limit = 300s) {
    const auto end = Clock::now() + limit;
    std::uint64_t got = seen_.size();
    seen_.clear();
    std::vector<char> buf(1 << 16);
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      const auto r = ::read(fd_, buf.data(), buf.size());
      if (r <= 0) return false;
      got += static_cast<std::uint64_t>(r);
    }
    return true;
  }
  void forget() { seen_.clear(); }

 private:
  bool readSome(Clock::time_point end) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buf[4096];
    const auto r = ::read(fd_, buf, sizeof buf);
    if (r <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(r));
    return true;
  }
  int fd_ = -1;
  std::string seen_;
};

// How terminals of one path are opened.
struct Path {
  std::string name;
  std::function<std::optional<Term>()> open;
  std::function<double()> cpu;  // CPU seconds so far of the processes that carry the path
  std::vector<double> us;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  double sideCPU = 0;  // the stand-in's, for the agent's path
  std::function<double()> sideCpu;
  std::string error;

  double percentile(int p) const { return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * p / 100)]; }
  double mbps() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

// A shell ready for input, `cat` reading in canonical echo mode.
std::optional<Term> catTerminal(Path& path) {
  auto t = path.open();
  if (!t) return std::nullopt;
  // The typed line is echoed with the quotes; only the output reads READY.
  if (!t->type("stty sane; echo RE''ADY; exec cat >/dev/null\n") || !t->awaitText("READY")) return std::nullopt;
  std::this_thread::sleep_for(50ms);
  return t;
}

void measureEcho(Path& path, int echoes) {
  auto t = catTerminal(path);
  if (!t) {
    path.error = "no terminal for the echo";
    return;
  }
  (void)t->awaitText("\n", 200ms);
  t->forget();
  for (int i = 0; i < echoes; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    if (!t->type(std::string_view(&c, 1)) || !t->awaitText(std::string_view(&c, 1), 5s)) {
      path.error = "an echo did not come back";
      return;
    }
    path.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Lines stay short; the line end is not timed.
    if (i % 60 == 59 && (!t->type("\n") || !t->awaitText("\n", 5s))) {
      path.error = "a line end did not come back";
      return;
    }
  }
}

void measureOutput(Path& path, const std::string& file, std::uint64_t size) {
  auto t = path.open();
  if (!t) {
    path.error = "no terminal for the output";
    return;
  }
  if (!t->type("stty -echo -opost; echo RE''ADY; sleep 0.3; echo ST''ART; exec cat " + file + "\n") ||
      !t->awaitText("READY\n")) {
    path.error = "the shell did not answer";
    return;
  }
  const double cpu0 = path.cpu();
  const double side0 = path.sideCpu ? path.sideCpu() : 0;
  if (!t->awaitText("START\n")) {
    path.error = "cat did not start";
    return;
  }
  const auto t0 = Clock::now();
  if (!t->drainBytes(size)) {
    path.error = "the output stopped early";
    return;
  }
  path.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  path.bytes += size;
  path.cpuSeconds += path.cpu() - cpu0;
  if (path.sideCpu) path.sideCPU += path.sideCpu() - side0;
}

// CPU seconds of the sshd processes started since `since` (the listener and
// the sessions of this run).
double sshdCPU(unsigned long long sinceTicks) {
  double total = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = all.find('(');
    const auto close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (all.substr(open + 1, close - open - 1) != "sshd") continue;
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // After the name: utime 11, stime 12, starttime 19.
    if (f.size() < 20 || std::stoull(f[19]) < sinceTicks) continue;
    total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return total;
}

unsigned long long bootTicksNow() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  in >> up;
  return static_cast<unsigned long long>(up * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_terminal: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  int echoes = 3000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (flag == "--echoes") echoes = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::uint64_t size = mib << 20;

  auto rig = bench::startTunnelRig(
      "none", "http://127.0.0.1:9",
      {.serviceArgs = {"--terminal-listen", "127.0.0.1:0"}, .agentConfig = R"({"enable_terminal":true})"});
  if (!rig) return fail(rig.error().text());
  // Printable lines, so that nothing in them means anything to a terminal.
  const std::string file = (rig->dir / "output.txt").string();
  {
    std::string line(79, 'x');
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }

  Path agentPath;
  agentPath.name = "agent";
  agentPath.open = [&]() -> std::optional<Term> {
    const int fd = fixtures::dialLoopback(
        static_cast<std::uint16_t>(std::stoi(rig->terminalAddr.substr(rig->terminalAddr.rfind(':') + 1))));
    if (fd < 0) return std::nullopt;
    return Term(fd);
  };
  agentPath.cpu = [&] { return processCPU(rig->agent.pid()); };
  agentPath.sideCpu = [&] { return processCPU(rig->service.pid()); };

  // ssh -tt to an sshd on loopback, its standard input and output one socket of ours.
  Path sshPath;
  sshPath.name = "ssh";
  std::optional<fixtures::Sshd> sshd;
  boost::asio::io_context io;
  std::vector<process::Child> sshClients;
  const auto since = bootTicksNow();
  if (auto why = fixtures::Sshd::unavailable(); !why.empty()) {
    sshPath.error = why;
  } else if (auto s = fixtures::Sshd::start(); !s) {
    sshPath.error = "sshd did not start: " + s.error().text();
  } else {
    sshd = std::move(*s);
  }
  sshPath.open = [&]() -> std::optional<Term> {
    int sv[2];
    if (!sshd || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    process::Command cmd{
        .program = fixtures::findProgram("ssh").string(), .args = {"-tt"}, .env = {"HOME=/nonexistent"}};
    for (const auto& a : sshd->sshArgs()) cmd.args.push_back(a);
    cmd.args.push_back("exec sh");
    process::StartOptions how;
    how.stdinFd = sv[1];
    how.stdoutFd = sv[1];
    auto child = process::start(io.get_executor(), cmd, how);
    ::close(sv[1]);
    if (!child) {
      ::close(sv[0]);
      return std::nullopt;
    }
    sshClients.push_back(std::move(*child));
    return Term(sv[0]);
  };
  sshPath.cpu = [&] { return sshdCPU(since); };

  for (int round = 0; round < rounds; ++round) {
    const int share = echoes / rounds + (round == 0 ? echoes % rounds : 0);
    for (Path* p : {&agentPath, &sshPath}) {
      if (!p->error.empty()) continue;
      measureEcho(*p, share);
      if (p->error.empty()) measureOutput(*p, file, size / static_cast<std::uint64_t>(rounds));
    }
  }
  for (Path* p : {&agentPath, &sshPath}) std::sort(p->us.begin(), p->us.end());

  std::printf("Remote terminals: %d echoes of one typed byte, cat of %llu MiB, in %d rounds\n", echoes,
              static_cast<unsigned long long>(mib), rounds);
  std::printf("(a) terminal listener -> agent (TLS link) -> sh on a pty   (b) ssh -tt -> sshd -> sh on a pty\n\n");
  std::printf("%-4s %10s %10s %10s %12s | %-12s\n", "via", "p50 us", "p99 us", "MB/s", "CPU ms/MB", "vs (b)");
  for (auto [via, p] : {std::pair<const char*, const Path*>{"a", &agentPath}, {"b", &sshPath}}) {
    if (!p->error.empty()) {
      std::printf("(%s)  %s\n", via, p->error.c_str());
      continue;
    }
    const double mb = static_cast<double>(p->bytes) / 1e6;
    std::printf("(%s)  %10.1f %10.1f %10.1f %12.3f | p50 %s MB/s %s\n", via, p->percentile(50), p->percentile(99),
                p->mbps(), mb > 0 ? p->cpuSeconds * 1000 / mb : 0.0,
                ratio(p->percentile(50), sshPath.percentile(50)).c_str(), ratio(p->mbps(), sshPath.mbps()).c_str());
  }
  if (agentPath.error.empty() && agentPath.bytes > 0) {
    std::printf("\nCPU per MB of output: agent %.3f ms, stand-in %.3f ms; sshd (all its processes) %.3f ms\n",
                agentPath.cpuSeconds * 1000 / (static_cast<double>(agentPath.bytes) / 1e6),
                agentPath.sideCPU * 1000 / (static_cast<double>(agentPath.bytes) / 1e6),
                sshPath.bytes > 0 ? sshPath.cpuSeconds * 1000 / (static_cast<double>(sshPath.bytes) / 1e6) : 0.0);
  }
  if (agentPath.error.empty() && sshPath.error.empty()) {
    const double floorUs = 10'000;  // the output batching's wait
    std::printf("\ntargets: (p50 (a) - 10 ms) / p50 (b) = %.2f (want <= 2.00); MB/s (a)/(b) = %.2f (want >= 0.70)\n",
                std::max(0.0, agentPath.percentile(50) - floorUs) / sshPath.percentile(50),
                agentPath.mbps() / sshPath.mbps());
  }
  for (auto& c : sshClients) c.kill();
  (void)rig->agent.stop();
  (void)rig->service.stop();
  return 0;
}
