#pragma once
// The stand-in service with its private-network coordinator and relay
// (quarno-devservice --net) as the network benchmarks run it: a process of
// its own with a TLS link. Programs that include this define
// QN_DEVSERVICE_PATH.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"

namespace bench {

inline constexpr int kStandInMTU = 1380;                  // the MTU the stand-in gives its nodes
inline constexpr double kStackWindowBytes = 1024 * 1024;  // the user-space stack's TCP window (lwipopts.h)
inline constexpr const char* kBenchToken = "bench-token";

struct NetStandIn {
  fixtures::ChildProcess process;
  std::string url;       // the link's wss:// address
  std::string hostPort;  // the same as host:port
  std::string caPath;    // the test CA its certificate comes from
};

// Starts the stand-in with its TLS files in `dir` and waits for its link listener.
inline base::Result<NetStandIn> startNetStandIn(const std::filesystem::path& dir) {
  auto svc = fixtures::ChildProcess::start({.program = QN_DEVSERVICE_PATH,
                                            .args = {"--token", kBenchToken, "--tls-dir", dir.string(), "--net"},
                                            .env = fixtures::inheritEnv({"PATH"}),
                                            .stderrPath = dir / "devservice.log"});
  if (!svc) return base::fail("stand-in: " + svc.error().text());
  auto link =
      svc->awaitJSON([](const boost::json::object& o) { return o.contains("listener") && o.at("listener") == "link"; },
                     std::chrono::seconds(20));
  if (!link) return base::fail("the stand-in printed no link listener");
  const std::string url(link->at("url").as_string());
  const auto from = url.find("://") + 3;
  return NetStandIn{std::move(*svc), url, url.substr(from, url.find('/', from) - from),
                    std::string(link->at("ca").as_string())};
}

}  // namespace bench
