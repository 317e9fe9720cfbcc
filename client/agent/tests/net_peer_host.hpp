#pragma once
// quarno-agent-host as a second agent on the stand-in's private network, in a
// process of its own (a process holds one user-space stack). Its home, key
// and log live under the test's folder: dir/peer, dir/peer/wg.key and
// dir/peer.log; the stand-in's CA is dir/ca.crt. Programs that include this
// are given QN_AGENT_HOST_PATH by the build.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"

namespace agent::testing {

struct peerHostOptions {
  std::vector<std::string> args{};  // after the link's flags
  std::vector<std::string> env{};   // beside its home and token
  // A command line the host runs under (its program first), e.g. to give it
  // namespaces of its own; it must end by running the host's argv.
  std::vector<std::string> launcher{};
};

inline base::Result<fixtures::ChildProcess> startPeerHost(const std::filesystem::path& dir,
                                                          const std::string& serverURL, peerHostOptions o) {
  fixtures::ChildOptions co;
  std::vector<std::string> argv = std::move(o.launcher);
  argv.insert(argv.end(), {QN_AGENT_HOST_PATH, "--server", serverURL, "--ca", (dir / "ca.crt").string(), "--local",
                           "http://127.0.0.1:1", "--net-key", (dir / "peer" / "wg.key").string()});
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  co.program = argv.front();
  co.args.assign(argv.begin() + 1, argv.end());
  co.env = {"HOME=" + (dir / "peer").string(), "XDG_CONFIG_HOME=" + (dir / "peer" / "config").string(),
            "QUARNO_TOKEN=test-token"};
  co.env.insert(co.env.end(), o.env.begin(), o.env.end());
  co.stderrPath = dir / "peer.log";
  return fixtures::ChildProcess::start(co);
}

// The host's first network event that starts with `prefix`, among those not yet read.
inline base::Result<std::string> awaitPeerEvent(fixtures::ChildProcess& peer, std::string_view prefix,
                                                std::chrono::milliseconds timeout) {
  auto line = peer.awaitJSON(
      [&](const boost::json::object& o) {
        return o.contains("net_event") && o.at("net_event").is_string() &&
               o.at("net_event").as_string().starts_with(prefix);
      },
      timeout);
  if (!line) return base::fail(std::move(line.error()));
  return std::string(line->at("net_event").as_string());
}

inline std::string peerHostLog(const std::filesystem::path& dir) {
  std::ifstream in(dir / "peer.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace agent::testing
