// The local status record before the agent runs, and the observer's counts
// and disconnect list that the record copies.
#include <gmock/gmock.h>

#include <fstream>

#include "agent/agent.hpp"
#include "core/seam_observer.hpp"
#include "fixtures/temp_dir.hpp"

namespace agent {
namespace {

TEST(StatusInfo, BeforeRunTheAgentIsIdleAndCannotReload) {
  auto dir = fixtures::TempDir::create("status");
  ASSERT_TRUE(dir);
  const std::string cfg = (*dir / "config.json").string();
  std::ofstream(cfg) << R"({"server_addr":"other.example:443","token":"t2"})";
  for (bool pinned : {false, true}) {
    Options o;
    o.ServerAddr = "tunnel.example:443";
    o.Token = "t1";
    o.ServerPinned = pinned;
    o.ConfigPath = cfg;
    Agent a(std::move(o));
    const auto st = a.StatusInfo();
    EXPECT_EQ(st.State, "idle");
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.Server, "tunnel.example:443");
    EXPECT_EQ(st.StartedAt, "");
    EXPECT_EQ(st.NodePinned, pinned);
    EXPECT_TRUE(st.Nodes.empty());
    EXPECT_TRUE(st.Disconnects.empty());
    EXPECT_EQ(a.NodeStatus().pinned, pinned);

    auto r = a.Reload(base::Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ajan henuz hazir degil");
    EXPECT_EQ(a.StatusInfo().Server, "tunnel.example:443") << "nothing was applied";
  }
}

std::vector<std::string> reasons(const core::agentObs& obs) {
  std::vector<std::string> out;
  obs.read([&](const core::agentObs::view& v) {
    for (const auto& d : v.disconnects) out.push_back(d.Reason);
  });
  return out;
}

TEST(AgentObserver, KeepsTheLastTenDisconnectsAndCountsReconnects) {
  core::agentObs obs;
  obs.markStarted();
  for (int i = 0; i < 11; ++i) obs.recordDisconnect(base::Error("e" + std::to_string(i)));
  const auto r = reasons(obs);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r.front(), "e1");
  EXPECT_EQ(r.back(), "e10");

  obs.recordDisconnect(std::nullopt);
  obs.read([](const core::agentObs::view& v) {
    EXPECT_EQ(v.disconnects.back().Reason, "baglanti kapandi");
    EXPECT_EQ(v.lastErr, "e10") << "a disconnect without error leaves the last error";
    EXPECT_THAT(v.disconnects.back().At, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    EXPECT_FALSE(v.startedAt.isZero());
  });

  obs.onConnected({});
  obs.read([](const core::agentObs::view& v) {
    EXPECT_EQ(v.reconnects, 0) << "the first connection is no reconnect";
    EXPECT_EQ(v.lastErr, "");
  });
  obs.onConnected({});
  obs.read([](const core::agentObs::view& v) { EXPECT_EQ(v.reconnects, 1); });
}

}  // namespace
}  // namespace agent
