// The "udp_probe" echo on a live link, with and without the feature granted.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "core_itest_util.hpp"

namespace agent::testing {
namespace {

linked connect(std::optional<std::vector<std::string>> grant) {
  service::Options so;
  so.handshake.features = std::move(grant);
  Options o;
  o.ServerPinned = true;
  o.timings = fastTimings();
  o.timings.UDPStatsEvery = 20ms;
  return connectAgent(std::move(o), std::move(so));
}

bool anyOfType(const service::Connection& c, std::string_view type) {
  for (const auto& m : c.pending()) {
    if (m.type == type) return true;
  }
  return false;
}

constexpr std::string_view probe = R"({"type":"udp_probe","tunnel_id":"u-1","seq":7,"ts":-1700000000123})";

TEST(AgentUDPProbe, AProbeIsEchoedUnchangedWhenGranted) {
  auto l = connect(std::vector<std::string>{"udp_probe"});
  ASSERT_TRUE(l.conn);
  auto& c = *l.conn;
  ASSERT_TRUE(c.sendText(std::string(probe)));
  auto echo = c.nextRawOfType("udp_probe_echo", 5000ms);
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(*echo, R"({"type":"udp_probe_echo","tunnel_id":"u-1","seq":7,"ts":-1700000000123})");

  // A probe that does not decode is not answered.
  ASSERT_TRUE(c.sendText(R"({"type":"udp_probe","tunnel_id":"u-1","seq":"eight"})"));
  // The statistics task runs every 20 ms here; with nothing dropped it stays silent.
  std::this_thread::sleep_for(120ms);
  ASSERT_TRUE(c.ping());
  ASSERT_TRUE(c.nextOfType("pong", 5000ms));
  EXPECT_FALSE(anyOfType(c, "udp_probe_echo"));
  EXPECT_FALSE(anyOfType(c, "udp_agent_stats"));
}

TEST(AgentUDPProbe, NoEchoWithoutTheFeature) {
  auto l = connect(std::vector<std::string>{});
  ASSERT_TRUE(l.conn);
  auto& c = *l.conn;
  ASSERT_TRUE(c.sendText(std::string(probe)));
  // Two round trips after the probe: an echo would have come before them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.ping());
    ASSERT_TRUE(c.nextOfType("pong", 5000ms));
  }
  EXPECT_FALSE(anyOfType(c, "udp_probe_echo"));
  EXPECT_EQ(l.srv->connectionCount(), 1);
}

}  // namespace
}  // namespace agent::testing
