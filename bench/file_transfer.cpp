// File transfer through the agent against OpenSSH's own file copies, in one run:
//   (a) upload:   curl -T into the stand-in's file listener, through the agent
//                 over a TLS link, into the agent's transfer folder;
//   (b) download: the same file back (curl to /dev/null), paced by the agent
//                 at its download rate (24 MiB/s in the long run);
//   anchors:      scp and sftp to and from an sshd started here on loopback.
// Printed: MB/s of each, the agent's CPU seconds per GiB for (a) and (b),
// the download's long-run rate after its burst against the 24 MiB/s target,
// and on a line of its own the upload's final flush (from the last byte
// written to the side file until the file is under its name, which the
// agent does only after fsync). The file exists only here, in a temporary
// folder; the run is skipped when the disk lacks room for it.
//
//   bench_file_transfer [--mib SIZE (1024)]
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/sshd.hpp"
#include "proc_stats.hpp"
#include "tunnel_rig.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double MiB = 1 << 20;
constexpr double targetRate = 24 * MiB;
constexpr double burst = targetRate / 8;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs a program to its end; its wall time in seconds, or a negative number when it failed.
double timed(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  const auto start = Clock::now();
  auto child = fixtures::ChildProcess::start({.program = program, .args = std::move(args), .env = std::move(env)});
  if (!child) return -1;
  auto rc = child->wait(30min);
  const double s = secondsSince(start);
  return rc && *rc == 0 ? s : -1;
}

void writeRandomFile(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

std::uintmax_t sizeOr0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Watches the agent's side folder and the final name: when the side file
// holds every byte, and when the file arrived under its name.
struct flushWatch {
  std::atomic<bool> stop{false};
  std::optional<Clock::time_point> allWritten, renamed;
  std::thread thread;

  void start(const fs::path& folder, const std::string& name, std::uintmax_t bytes) {
    thread = std::thread([this, folder, name, bytes] {
      while (!stop && !renamed) {
        std::error_code ec;
        if (!allWritten) {
          for (const auto& e : fs::directory_iterator(folder / ".quarno-partial", ec))
            if (sizeOr0(e.path()) == bytes) allWritten = Clock::now();
        }
        if (sizeOr0(folder / name) == bytes) renamed = Clock::now();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

void row(const char* what, std::uintmax_t bytes, double seconds, double anchorSeconds = 0) {
  if (seconds < 0) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %8.1f MB/s  %6.2f s", what, static_cast<double>(bytes) / seconds / 1e6, seconds);
  if (anchorSeconds > 0) std::printf("   %s of scp's time", bench::ratio(seconds, anchorSeconds).c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
  const std::uintmax_t bytes = static_cast<std::uintmax_t>(mib) << 20;

  const fs::path tmp = fs::temp_directory_path();
  struct statvfs vfs {};
  // The source, the upload, and a copy each way for scp and sftp, with room to spare.
  const std::uintmax_t needed = 7 * bytes;
  if (::statvfs(tmp.c_str(), &vfs) != 0 || static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize < needed) {
    std::printf("skipped: %s has less than %ju MiB free for a %zu MiB transfer\n", tmp.c_str(), needed >> 20, mib);
    return 0;
  }

  auto rig = bench::startTunnelRig(
      "idle", "http://127.0.0.1:9",
      {.serviceArgs = {"--files-listen", "127.0.0.1:0"}, .agentConfig = "{\"enable_screen\":true}\n"});
  if (!rig) {
    std::fprintf(stderr, "rig: %s\n", rig.error().text().c_str());
    return 1;
  }
  const fs::path source = rig->dir / "source.bin";
  writeRandomFile(source, bytes);
  const fs::path folder = rig->dir.path() / "Downloads" / "Quarno";
  const auto curl = fixtures::findProgram("curl");
  const pid_t agentPid = rig->agent.pid();

  std::printf("file transfer of %zu MiB through the agent (TLS link), anchored by scp and sftp on loopback\n", mib);

  // (a) upload
  flushWatch watch;
  watch.start(folder, "big.bin", bytes);
  double cpu0 = bench::processCPU(agentPid);
  const double up = timed(curl, {"-sSf", "-o", "/dev/null", "-T", source.string(), rig->filesURL + "big.bin"});
  const double upCPU = bench::processCPU(agentPid) - cpu0;
  watch.join();
  if (up < 0 || sizeOr0(folder / "big.bin") != bytes)
    std::printf("upload failed; see %s\n", (rig->dir / "agent.log").c_str());

  // (b) download
  cpu0 = bench::processCPU(agentPid);
  const double down = timed(curl, {"-sSf", "-o", "/dev/null", rig->filesURL + "big.bin"});
  const double downCPU = bench::processCPU(agentPid) - cpu0;

  // Anchors.
  double scpUp = -1, scpDown = -1, sftpUp = -1, sftpDown = -1;
  if (auto why = fixtures::Sshd::unavailable(); !why.empty()) {
    std::printf("anchors left out: %s\n", why.c_str());
  } else if (auto sshd = fixtures::Sshd::start(); !sshd) {
    std::printf("anchors left out: sshd: %s\n", sshd.error().text().c_str());
  } else {
    auto opts = sshd->sshArgs();
    const std::string host = opts.back();
    opts.pop_back();
    for (auto& o : opts)
      if (o == "-p") o = "-P";
    const auto env = fixtures::inheritEnv({"PATH"});
    auto scp = [&](const std::string& from, const std::string& to) {
      auto args = opts;
      args.insert(args.end(), {"-q", from, to});
      return timed(fixtures::findProgram("scp"), args, env);
    };
    scpUp = scp(source.string(), host + ":" + (rig->dir / "scp-up.bin").string());
    scpDown = scp(host + ":" + source.string(), (rig->dir / "scp-down.bin").string());
    std::ofstream(rig->dir / "sftp-up.batch")
        << "put " << source.string() << " " << (rig->dir / "sftp-up.bin").string() << "\n";
    std::ofstream(rig->dir / "sftp-down.batch")
        << "get " << source.string() << " " << (rig->dir / "sftp-down.bin").string() << "\n";
    auto sftp = [&](const fs::path& batch) {
      auto args = opts;
      args.insert(args.end(), {"-q", "-b", batch.string(), host});
      return timed(fixtures::findProgram("sftp"), args, env);
    };
    sftpUp = sftp(rig->dir / "sftp-up.batch");
    sftpDown = sftp(rig->dir / "sftp-down.batch");
  }

  std::printf("upload:\n");
  row("scp (anchor)", bytes, scpUp);
  row("sftp", bytes, sftpUp, scpUp);
  row("agent (curl -T, TLS link)", bytes, up, scpUp);
  std::printf("download:\n");
  row("scp (anchor)", bytes, scpDown);
  row("sftp", bytes, sftpDown, scpDown);
  row("agent (curl, TLS link)", bytes, down, scpDown);

  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::printf("agent CPU: upload %.2f s/GiB, download %.2f s/GiB\n", upCPU / gib, downCPU / gib);
  if (down > 0) {
    const double longRun = (static_cast<double>(bytes) - burst) / down;
    std::printf("download long-run rate after the %.0f MiB burst: %.2f MiB/s (target 24 MiB/s, %+.1f %%)\n",
                burst / MiB, longRun / MiB, (longRun / targetRate - 1) * 100);
  }
  if (up > 0 && scpUp > 0) std::printf("upload against the goal of 1.5x scp's time: %.2fx\n", up / scpUp);
  if (watch.allWritten && watch.renamed) {
    std::printf("upload final flush: %.1f ms\n",
                std::chrono::duration<double, std::milli>(*watch.renamed - *watch.allWritten).count());
  } else {
    std::printf("upload final flush: not observed\n");
  }
  return 0;
}
