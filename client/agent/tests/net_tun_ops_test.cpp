#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "base/await_result.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "localctl/net_records.hpp"
#include "net/net_runtime.hpp"
#include "net/tun_ops.hpp"
#include "net_test_node.hpp"
#include "protocol/net_map.hpp"

namespace agent::net {
namespace {

constexpr const char* kTunOff =
    "tam ag katmani (Mod B) bu istemcide kapali (--no-net / --no-tun) veya bu isletim sisteminde desteklenmiyor";
constexpr const char* kNoNodeReason = "Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)";

TEST(NetRuntime, ClearForgetsOnlyTheCurrentNodeAndKeepsTheWish) {
  netRuntime rt;
  auto err = rt.get();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrNetUnavailable));
  EXPECT_EQ(err.error().text(), "bu istemcide Quarno Net etkin degil");

  boost::asio::io_context io(1);
  auto older = nettest::recordedNode(io);
  auto current = nettest::recordedNode(io);
  rt.set(base::Context::background(), older);
  rt.set(base::Context::background(), current);
  rt.setWanted(true);
  rt.clear(older);  // a connection that ended late
  auto got = rt.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->node, current);

  rt.clear(current);
  EXPECT_FALSE(rt.get());
  EXPECT_TRUE(rt.wanted());
}

TEST(AgentNetUp, AskedWhetherTunIsAllowedBeforeWhetherANodeRuns) {
  struct Case {
    bool noNet, noTUN;
    bool unavailable;  // else the TUN-off refusal
  };
  for (const Case c :
       {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}, Case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << "noNet=" << c.noNet << " noTUN=" << c.noTUN);
    Options o;
    o.ServerAddr = "127.0.0.1:1";
    o.NoNet = c.noNet;
    o.NoTUN = c.noTUN;
    Agent a(std::move(o));
    EXPECT_EQ(a.tunSupported(), c.unavailable);
    auto up = a.NetUp(base::Context::background());
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().is(ErrNetUnavailable), c.unavailable);
    if (!c.unavailable) {
      EXPECT_EQ(up.error().text(), kTunOff);
    }
    // A refused switch leaves the wish alone.
    EXPECT_FALSE(a.NetTunStatus().Wanted);
  }
}

TEST(TunOps, WithoutANodeDownClearsTheWishFirstAndStatusReportsIt) {
  netRuntime rt;
  rt.setWanted(true);

  auto up = base::awaitResult(netUp(rt, tunConfig{.supported = true}, base::Context::background()));
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(ErrNetUnavailable));
  EXPECT_TRUE(rt.wanted()) << "a failed up must not change the wish";

  const localctl::TunInfo before = netTunStatus(rt);
  EXPECT_TRUE(before.Wanted);
  EXPECT_FALSE(before.Connected);
  EXPECT_FALSE(before.Active);
  EXPECT_EQ(before.Reason, kNoNodeReason);

  auto down = base::awaitResult(netDown(rt, {}));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrNetUnavailable));
  EXPECT_FALSE(rt.wanted());
  EXPECT_FALSE(netTunStatus(rt).Wanted);
}

TEST(AgentNetTunStatus, NeverFailsAndNamesTheReasonEvenWithTheNetworkOff) {
  Options o;
  o.ServerAddr = "127.0.0.1:1";
  o.NoNet = true;
  Agent a(std::move(o));
  const localctl::TunInfo info = a.NetTunStatus();
  EXPECT_EQ(info.Reason, kNoNodeReason);
  EXPECT_FALSE(info.Connected);
  EXPECT_FALSE(a.NetDown(base::Context::background()));
}

TEST(TunOps, DenyInboundFollowsTheOptionOrTheEnvironment) {
  struct Case {
    bool option;
    const char* env;  // null: unset
    bool want;
  };
  for (const Case c : {Case{false, nullptr, false}, Case{true, nullptr, true}, Case{true, "off", true},
                       Case{false, "1", true}, Case{false, " TRUE ", true}, Case{false, "On", true},
                       Case{false, "yes", false}, Case{false, "0", false}, Case{false, "", false}}) {
    SCOPED_TRACE(testing::Message() << "option=" << c.option << " env=" << (c.env ? c.env : "(unset)"));
    if (c.env) {
      ::setenv("QUARNO_NET_DENY_INBOUND", c.env, 1);
    } else {
      ::unsetenv("QUARNO_NET_DENY_INBOUND");
    }
    EXPECT_EQ(tunDenyInbound(c.option), c.want);
  }
  ::unsetenv("QUARNO_NET_DENY_INBOUND");
}

TEST(TunOps, StatusWithANodeTakesTheMapsAddressWhileTunModeIsOff) {
  boost::asio::io_context io(1);
  auto node = nettest::recordedNode(io);
  const auto reg = base::json::encode(protocol::NetRegistered{
      .Type = "net_registered", .NodeID = "n1", .IP = "10.99.0.5", .Name = "me", .MTU = 1400, .Kind = "desktop"});
  ASSERT_TRUE(reg);
  node->HandleControl(base::Context(), "net_registered", *reg);
  protocol::NetMap m{.Type = "net_map", .Epoch = 1, .Full = true};
  m.Self =
      protocol::NetPeer{.WGPub = base::encodeBase64(std::vector<std::uint8_t>(32, 9)), .IP = "10.99.0.5", .Name = "me"};
  m.Peers = {protocol::NetPeer{
      .WGPub = base::encodeBase64(std::vector<std::uint8_t>(32, 7)), .IP = "10.99.0.7", .Name = "peer"}};
  const auto map = base::json::encode(m);
  ASSERT_TRUE(map);
  node->HandleControl(base::Context(), "net_map", *map);
  netRuntime rt;
  rt.set(base::Context::background(), node);
  rt.setWanted(true);

  const localctl::TunInfo info = netTunStatus(rt);
  EXPECT_FALSE(info.Active);
  EXPECT_TRUE(info.Connected);
  EXPECT_TRUE(info.Wanted);
  EXPECT_EQ(info.Reason, "");
  EXPECT_EQ(info.IP, "10.99.0.5");
  EXPECT_EQ(info.Name, "me");
  EXPECT_FALSE(info.Service);
  ASSERT_EQ(info.Peers.size(), 1u);
  EXPECT_EQ(info.Peers[0].Name, "peer");
  EXPECT_EQ(info.Peers[0].IP, "10.99.0.7");
  node->Close();
}

}  // namespace
}  // namespace agent::net
