// TUN mode through the agent, in a network namespace of the test's own: the
// stand-in's coordinator grants TUN mode, the agent switches its node onto
// quarno0 and back, and switches it on again by itself on the next link.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/net_records.hpp"
#include "net_itest_util.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {
namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

using ::testing::HasSubstr;
using ::testing::Not;

std::string shell(const std::string& line) { return fixtures::runShell(line, 10s).output; }

bool lastModeIs(const service::Server& srv, const std::string& node, bool tun, std::size_t atLeast) {
  auto modes = srv.awaitNetModes(
      node, [&](const std::vector<bool>& v) { return v.size() >= atLeast && v.back() == tun; },
      std::chrono::milliseconds(15000));
  return static_cast<bool>(modes);
}

TEST(AgentTunNetns, UpDownAndOnAgainAfterTheLinkReturns) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  auto dir = fixtures::TempDir::create("agent-tun");
  ASSERT_TRUE(dir);
  netEventLog events;
  // A switch asked for on the agent's own loop thread (here: from its event
  // callback) must refuse rather than wait for itself.
  std::atomic<Agent*> self{nullptr};
  std::mutex refusedMu;
  std::optional<std::string> refused;
  auto record = events.callback();
  auto o = pinnedOptions();
  o.NetKeyPath = (*dir / "quarno" / "wg.key").string();
  o.OnNetEvent = [&, record](const std::string& line) {
    if (line == "Mod B (TUN) yeniden acildi") {
      if (Agent* a = self.load()) {
        auto up = a->NetUp(base::Context::background());
        std::lock_guard lock(refusedMu);
        refused = up ? std::string("accepted") : up.error().text();
      }
    }
    record(line);
  };
  service::Options so;
  so.net = service::NetScript{.tun = true, .alog = true};
  auto l = connectAgent(std::move(o), std::move(so));
  ASSERT_TRUE(l.conn);
  Agent& agent = l.agent->agent();
  self = &agent;
  auto reg = awaitRecord<protocol::NetRegister>(*l.conn, "net_register");
  ASSERT_TRUE(reg);
  ASSERT_TRUE(events.await("quarno net hazir: "));

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 30s);
  auto up = agent.NetUp(ctx);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(up->Active);
  EXPECT_TRUE(up->Connected);
  EXPECT_TRUE(up->Wanted);
  EXPECT_EQ(up->Interface, "quarno0");
  EXPECT_EQ(up->IP, "100.64.0.2");
  EXPECT_EQ(up->Pool, "100.64.0.0/24");
  EXPECT_EQ(up->Platform, "linux");
  EXPECT_TRUE(up->ServerTun);
  EXPECT_TRUE(events.await("Mod B (TUN) acik"));
  EXPECT_THAT(shell("ip -4 addr show dev quarno0"), HasSubstr("100.64.0.2/32"));
  EXPECT_THAT(shell("ip -4 route show dev quarno0"), HasSubstr("100.64.0.0/24"));
  EXPECT_TRUE(lastModeIs(*l.srv, reg->WGPub, true, 1));
  const auto status = agent.NetTunStatus();
  EXPECT_TRUE(status.Active);
  EXPECT_EQ(status.Name, up->Name);

  // The link drops: the old node's interface goes, the next node switches
  // on again by itself, and a switch asked for on the agent's thread refuses.
  ASSERT_TRUE(l.conn->drop());
  auto again = l.srv->awaitConnection(std::chrono::milliseconds(15000));
  ASSERT_TRUE(again);
  ASSERT_TRUE(events.await("Mod B (TUN) yeniden acildi", 30s));
  {
    std::lock_guard lock(refusedMu);
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, HasSubstr("G/C is parcacigindan cagrilamaz"));
  }
  EXPECT_TRUE(agent.NetTunStatus().Active);
  EXPECT_THAT(shell("ip -4 route show dev quarno0"), HasSubstr("100.64.0.0/24"));

  auto down = agent.NetDown(ctx);
  cancel();
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_FALSE(down->Active);
  EXPECT_FALSE(down->Wanted);
  EXPECT_TRUE(events.await("Mod B (TUN) kapali"));
  EXPECT_THAT(shell("ip -4 route"), Not(HasSubstr("100.64.0.0/24")));
  EXPECT_TRUE(lastModeIs(*l.srv, reg->WGPub, false, 2));
  EXPECT_FALSE(agent.NetTunStatus().Active);
}

}  // namespace
}  // namespace agent::testing
