#pragma once
// The processes a tunnel benchmark measures through, started as they are
// deployed: the stand-in service (quarno-devservice) with a TLS link and one
// tunnel, the agent (quarno-agent-host) connected to it, and, as the
// baseline, OpenSSH remote forwarding to an sshd on loopback. Programs that
// include this define QN_DEVSERVICE_PATH and QN_AGENT_HOST_PATH.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_host_child.hpp"
#include "base/error.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/temp_dir.hpp"

namespace bench {

struct TunnelRig {
  fixtures::TempDir dir;
  fixtures::ChildProcess service;
  fixtures::ChildProcess agent;
  std::string linkURL;
  std::string caPath;
  std::string publicAddr;    // host:port of the tunnel's public listener
  std::string terminalAddr;  // host:port of the terminal listener, when asked for
  std::string filesURL;      // "http://host:port/files/" when the file listener was asked for
};

// What a benchmark adds to the rig's usual processes.
struct RigExtras {
  std::vector<std::string> agentArgs{};    // after the link flags
  std::vector<std::string> serviceArgs{};  // after the tunnel flags
  std::string agentConfig{};               // the agent's configuration file, when not empty
};

// Starts the stand-in with one tunnel `name` to `target` and an agent with
// the extras, and waits until the agent is connected.
inline base::Result<TunnelRig> startTunnelRig(const std::string& name, const std::string& target,
                                              const RigExtras& extras = {}) {
  using namespace std::chrono_literals;
  auto dir = fixtures::TempDir::create("quarno-bench");
  if (!dir) return base::fail("temporary folder: " + dir.error().text());
  std::vector<std::string> svcArgs = {"--token",  "bench-token",      "--tls-dir", dir->path().string(),
                                      "--tunnel", name + "=" + target};
  svcArgs.insert(svcArgs.end(), extras.serviceArgs.begin(), extras.serviceArgs.end());
  const auto asked = [&](std::string_view flag) {
    return std::find(svcArgs.begin(), svcArgs.end(), flag) != svcArgs.end();
  };
  const bool wantTerminal = asked("--terminal-listen");
  const bool wantFiles = asked("--files-listen");
  auto svc = fixtures::ChildProcess::start({.program = QN_DEVSERVICE_PATH,
                                            .args = svcArgs,
                                            .env = fixtures::inheritEnv({"PATH"}),
                                            .stderrPath = *dir / "devservice.log"});
  if (!svc) return base::fail("stand-in: " + svc.error().text());
  std::string linkURL, caPath, publicAddr, terminalAddr, filesURL;
  while (linkURL.empty() || publicAddr.empty() || (wantTerminal && terminalAddr.empty()) ||
         (wantFiles && filesURL.empty())) {
    auto line = svc->readJSON(20s);
    if (!line || !line->is_object()) return base::fail("the stand-in did not print its listeners");
    const auto& o = line->as_object();
    auto text = [&](const char* key) {
      const auto* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    if (text("listener") == "link") {
      linkURL = text("url");
      caPath = text("ca");
    } else if (text("listener") == "public" && text("tunnel") == name) {
      publicAddr = text("public");
    } else if (text("listener") == "terminal") {
      terminalAddr = text("address");
    } else if (text("listener") == "files") {
      filesURL = text("url");
    }
  }

  // The agent gets a configuration folder of its own.
  if (!extras.agentConfig.empty()) writeAgentConfig(dir->path(), extras.agentConfig);
  std::vector<std::string> args = {"--server", linkURL, "--ca", caPath};
  args.insert(args.end(), extras.agentArgs.begin(), extras.agentArgs.end());
  auto agent = fixtures::ChildProcess::start({.program = QN_AGENT_HOST_PATH,
                                              .args = args,
                                              .env = {"QUARNO_TOKEN=bench-token", "HOME=" + dir->path().string(),
                                                      "XDG_CONFIG_HOME=" + (*dir / "config").string()},
                                              .stderrPath = *dir / "agent.log"});
  if (!agent) return base::fail("agent: " + agent.error().text());
  if (auto connected = awaitAgentConnected(*agent); !connected) return base::fail(connected.error());
  return TunnelRig{std::move(*dir), std::move(*svc), std::move(*agent), linkURL,
                   caPath,          publicAddr,      terminalAddr,      filesURL};
}

// ssh -N -R from a free loopback port to `targetPort`; port 0 (and a line on
// standard error) when it cannot be set up.
struct SshForward {
  std::optional<fixtures::Sshd> sshd;
  std::optional<fixtures::ChildProcess> ssh;
  std::uint16_t port = 0;

  void stop() {
    if (ssh) (void)ssh->stop();
  }
};

inline SshForward startSshForward(std::uint16_t targetPort) {
  using namespace std::chrono_literals;
  SshForward f;
  if (auto why = fixtures::Sshd::unavailable(); !why.empty()) {
    std::fprintf(stderr, "%s; (c) is left out\n", why.c_str());
    return f;
  }
  auto s = fixtures::Sshd::start();
  auto rport = fixtures::freeLoopbackPort();
  if (s && rport) {
    f.sshd = std::move(*s);
    auto args = f.sshd->sshArgs();
    args.insert(args.begin(),
                {"-N", "-R", "127.0.0.1:" + std::to_string(*rport) + ":127.0.0.1:" + std::to_string(targetPort)});
    auto c = fixtures::ChildProcess::start(
        {.program = fixtures::findProgram("ssh"), .args = args, .env = {"HOME=/nonexistent"}});
    if (c && fixtures::awaitPort(*rport, 20s)) {
      f.ssh = std::move(*c);
      f.port = *rport;
    }
  }
  if (f.port == 0) std::fprintf(stderr, "ssh -R could not be set up; (c) is left out\n");
  return f;
}

}  // namespace bench
