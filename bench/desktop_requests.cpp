// The cost of the desktop around its agent: wrk (64 connections) fetches a
// 1 KiB file through the stand-in's public port, once with the agent inside
// quarno-app-stdio (the application object's request callback and its
// "request_log" events running, the events dropped at the headless shell)
// and once with the plain quarno-agent-host, in the same run. Prints
// requests/s of both, their ratio and the desktop's added CPU per 1,000
// requests (each process's own CPU from /proc).
//
//   bench_desktop_requests [--duration SECONDS (3)] [--rounds N (3)]
//
// The stand-in sends visitors to its newest link, so the host's rounds run
// first and the desktop's after it has connected.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "proc_stats.hpp"
#include "tunnel_rig.hpp"

namespace {

using namespace std::chrono_literals;

struct Wrk {
  double rps = 0;
  std::uint64_t requests = 0;
  std::string error;
};

Wrk runWrk(const std::string& url, int seconds) {
  auto child = fixtures::ChildProcess::start({.program = fixtures::findProgram("wrk"),
                                              .args = {"-t4", "-c64", "-d" + std::to_string(seconds) + "s", url},
                                              .env = {}});
  if (!child) return {.error = child.error().text()};
  std::string out;
  while (auto line = child->readLine(std::chrono::seconds(seconds + 30))) out += *line + "\n";
  (void)child->wait(10s);
  Wrk w;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) w.rps = std::atof(m[1].str().c_str());
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) w.requests = std::stoull(m[1].str());
  if (w.rps <= 0) w.error = "wrk: " + out;
  return w;
}

struct Path {
  double rps = 0;
  std::uint64_t requests = 0;
  double cpu = 0;  // seconds of the measured process
};

Path measure(const std::string& url, pid_t pid, int seconds, int rounds) {
  Path p;
  for (int i = 0; i < rounds; ++i) {
    const double before = bench::processCPU(pid);
    const Wrk w = runWrk(url, seconds);
    p.cpu += bench::processCPU(pid) - before;
    if (!w.error.empty()) {
      std::fprintf(stderr, "%s\n", w.error.c_str());
      continue;
    }
    p.rps += w.rps / rounds;
    p.requests += w.requests;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--duration") seconds = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (fixtures::findProgram("wrk").empty()) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  auto nginx = fixtures::Nginx::start({.files = {{"1k", 1024}}, .workers = 4});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().text().c_str());
    return 1;
  }
  auto rig = bench::startTunnelRig("web", nginx->httpURL(), {.agentArgs = {"--local", nginx->httpURL()}});
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error().text().c_str());
    return 1;
  }
  const std::string url = "http://" + rig->publicAddr + "/files/1k";
  const Path host = measure(url, rig->agent.pid(), seconds, rounds);
  (void)rig->agent.stop();

  // The desktop connects at start: its settings name the stand-in, its CA
  // and the token, with auto-connect on.
  const auto home = rig->dir.path() / "desktop-home";
  std::filesystem::create_directories(home / ".config" / "quarno");
  const std::string rest = rig->linkURL.substr(rig->linkURL.find("://") + 3);
  const std::string addr = rest.substr(0, rest.find('/'));
  std::ofstream(home / ".config" / "quarno" / "config.json")
      << R"({"server_addr":")" << addr << R"(","token":"bench-token","auto_connect":true,"ca_cert_path":")"
      << rig->caPath << R"("})";
  auto app =
      fixtures::ChildProcess::start({.program = QN_APP_STDIO_PATH,
                                     .args = {"--discard-events", "--keep-open"},
                                     .env = {"HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string()},
                                     .stderrPath = rig->dir.path() / "app.log"});
  if (!app) {
    std::fprintf(stderr, "quarno-app-stdio: %s\n", app.error().text().c_str());
    return 1;
  }
  // Connected once the tunnel answers again.
  bool up = false;
  std::string last;
  for (int i = 0; i < 200 && !up; ++i) {
    auto got = fixtures::runCurl({"-s", url});
    up = got.exit == 0 && got.head.starts_with("HTTP/1.1 200");
    last = std::to_string(got.exit) + " " + got.head;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "the desktop did not connect (%s):\n%s\n", last.c_str(),
                 (fixtures::readTextFile(rig->dir.path() / "app.log") +
                  fixtures::readTextFile(home / "cache/Quarno/logs/desktop.log"))
                     .c_str());
    return 1;
  }
  const Path desk = measure(url, app->pid(), seconds, rounds);
  (void)app->stop();
  (void)rig->service.stop();

  auto perK = [](const Path& p) { return p.requests ? p.cpu * 1e6 / static_cast<double>(p.requests) : 0.0; };
  std::printf("HTTP tunnel, 1 KiB answers, wrk -t4 -c64 -d%ds x %d rounds, stand-in -> agent (TLS link) -> nginx\n",
              seconds, rounds);
  std::printf("plain agent host   %10.0f req/s   agent CPU %6.1f ms per 1,000 requests\n", host.rps, perK(host));
  std::printf("desktop (stdio)    %10.0f req/s   process CPU %6.1f ms per 1,000 requests\n", desk.rps, perK(desk));
  std::printf("desktop/host req/s = %s (want >= 0.90); the desktop adds %.1f ms CPU per 1,000 requests\n",
              bench::ratio(desk.rps, host.rps).c_str(), perK(desk) - perK(host));
  return 0;
}
