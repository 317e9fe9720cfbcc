#pragma once
// What the benchmarks do with an agent host (quarno-agent-host) they start:
// its configuration folder under a HOME of their own, and the wait until
// it says it is connected.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"

namespace bench {

// `json` as the configuration file of an agent whose XDG_CONFIG_HOME is
// `home`/config, the folders and the file readable by their owner only.
inline void writeAgentConfig(const std::filesystem::path& home, const std::string& json) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "config" / "quarno");
  fs::permissions(home / "config", fs::perms::owner_all);
  fs::permissions(home / "config" / "quarno", fs::perms::owner_all);
  const auto file = home / "config" / "quarno" / "config.json";
  std::ofstream(file) << json;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Until the agent prints that its link is up.
inline base::Result<void> awaitAgentConnected(fixtures::ChildProcess& agent) {
  auto connected = agent.awaitJSON(
      [](const boost::json::object& o) {
        const auto* st = o.if_contains("state");
        return st && st->is_string() && st->as_string() == "connected";
      },
      std::chrono::seconds(20));
  if (!connected) return base::fail("the agent did not connect to the stand-in: " + connected.error().text());
  return {};
}

}  // namespace bench
