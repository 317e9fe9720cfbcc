// The private-network node of each link, against the stand-in's coordinator:
// readiness and its event, the key kept across links, a refusal of the
// service, the one stack a process may hold, the device's own shares, and the
// blocking TUN switches refused on the agent's own thread.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <mutex>

#include "agent/net_testing.hpp"
#include "core_itest_util.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/net_records.hpp"
#include "net_itest_util.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Result<void> waitReady(Agent& a, std::chrono::milliseconds timeout = 10s) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), timeout);
  auto r = awaitHere(a.NetWaitReady(ctx));
  cancel();
  return r;
}

class AgentNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create("agent-net");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  Options netOptions(const std::string& keyName = "wg.key") {
    auto o = pinnedOptions();
    o.NetKeyPath = (*dir_ / "quarno" / keyName).string();
    o.OnNetEvent = events_.callback();
    return o;
  }
  static service::Options netService(service::NetScript script = {}) {
    service::Options so;
    so.net = std::move(script);
    return so;
  }

  std::optional<fixtures::TempDir> dir_;
  netEventLog events_;
};

TEST_F(AgentNet, EachLinkBuildsANodeThatBecomesReadyWithTheKeptKey) {
  auto l = connectAgent(netOptions(), netService());
  ASSERT_TRUE(l.conn);
  auto reg = awaitRecord<protocol::NetRegister>(*l.conn, "net_register");
  ASSERT_TRUE(reg);
  auto ready = events_.await("quarno net hazir: ");
  ASSERT_TRUE(ready);
  EXPECT_THAT(*ready, EndsWith(" (100.64.0.1)"));
  ASSERT_TRUE(waitReady(l.agent->agent()));
  auto first = NetStackForTesting(l.agent->agent());
  ASSERT_TRUE(first);

  // The key was made once, for this user alone, and names the node.
  struct stat st {};
  ASSERT_EQ(::stat((*dir_ / "quarno" / "wg.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new link: a new node, registered under the same key, held by the agent.
  ASSERT_TRUE(l.conn->drop());
  auto again = l.srv->awaitConnection(std::chrono::milliseconds(10000));
  ASSERT_TRUE(again);
  auto reg2 = awaitRecord<protocol::NetRegister>(*again, "net_register");
  ASSERT_TRUE(reg2);
  EXPECT_EQ(reg2->WGPub, reg->WGPub);
  ASSERT_TRUE(events_.await("quarno net hazir: "));
  ASSERT_TRUE(waitReady(l.agent->agent()));
  auto second = NetStackForTesting(l.agent->agent());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(AgentNet, TheServicesRefusalIsTheNodesFailure) {
  service::NetScript script;
  script.refuse = protocol::NetError{.Type = {}, .Code = "pool_exhausted", .Message = "adres kalmadi"};
  auto l = connectAgent(netOptions(), netService(script));
  ASSERT_TRUE(l.conn);
  auto failed = events_.await("quarno net baslatilamadi: ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "quarno net baslatilamadi: sunucu: adres kalmadi (pool_exhausted)");
  auto r = waitReady(l.agent->agent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sunucu: adres kalmadi (pool_exhausted)");
  // The link itself stays up.
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 200ms));
}

TEST_F(AgentNet, ASecondAgentInTheProcessGetsTheStacksRefusal) {
  auto first = connectAgent(netOptions("first.key"), netService());
  ASSERT_TRUE(first.conn);
  ASSERT_TRUE(events_.await("quarno net hazir: "));

  netEventLog secondEvents;
  auto o = netOptions("second.key");
  o.OnNetEvent = secondEvents.callback();
  auto second = connectAgent(std::move(o), netService());
  ASSERT_TRUE(second.conn);
  auto failed = secondEvents.await("quarno net baslatilamadi: ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "quarno net baslatilamadi: netstack: bu surecte zaten acik bir yigin var");
  EXPECT_FALSE(NetStackForTesting(second.agent->agent()));
  // The first agent's network is untouched.
  EXPECT_TRUE(waitReady(first.agent->agent()));
}

TEST_F(AgentNet, SharesAreAskedForListedAndDeletedThroughTheService) {
  service::NetScript script;
  auto l = connectAgent(netOptions(), netService(script));
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(events_.await("quarno net hazir: "));
  auto& a = l.agent->agent();
  const auto ctx = base::Context::background();
  const std::vector<localctl::Grantee> to{{"group", "ops"}};
  auto made = awaitHere(a.ShareCreate(ctx, {.Name = "", .Port = 8080, .Proto = "", .To = to}));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->ID, "share-1");
  EXPECT_TRUE(made->Name.ends_with("-8080")) << made->Name;

  // The owner's next map carries it; the list keeps what the map does not say.
  base::Result<std::vector<localctl::ShareInfo>> listed = base::fail("not listed");
  for (int i = 0; i < 200; ++i) {
    listed = awaitHere(a.ShareList());
    if (listed && !listed->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().ID, "share-1");
  EXPECT_EQ(listed->front().To, to);

  auto gone = awaitHere(a.ShareDelete(ctx, made->Name));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->ID, "share-1");
  for (int i = 0; i < 200 && !(*awaitHere(a.ShareList())).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(awaitHere(a.ShareList())->empty());
}

TEST_F(AgentNet, AShareTheServiceRefusesCarriesItsMessageAndCode) {
  service::NetScript script;
  script.shareAnswer = "refuse";
  auto l = connectAgent(netOptions(), netService(script));
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(events_.await("quarno net hazir: "));
  auto refused = awaitHere(l.agent->agent().ShareCreate(
      base::Context::background(), {.Name = "db", .Port = 5432, .Proto = "", .To = {{"device", "x"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "paylasim izni yok (forbidden)");
}

TEST_F(AgentNet, TheConfiguredSharesAndAccessAreMadeOnceTheNodeIsReady) {
  for (const char* answer : {"ok", "refuse"}) {
    SCOPED_TRACE(answer);
    service::NetScript script;
    script.shareAnswer = answer;
    auto o = netOptions();
    o.NetShares = {{.Name = "web", .Port = 8080, .Proto = "", .To = {{"group", "ops"}}},
                   {.Name = "dns", .Port = 53, .Proto = "udp", .To = {{"device", "nas"}}}};
    o.NetAccess = {{.Target = " nope ", .Local = "127.0.0.1:0"}};
    auto l = connectAgent(std::move(o), netService(script));
    ASSERT_TRUE(l.conn);
    ASSERT_TRUE(events_.await("quarno net hazir: "));
    if (std::string_view(answer) == "ok") {
      EXPECT_EQ(events_.await("paylasim "), "paylasim olusturuldu: share-1");
      EXPECT_EQ(events_.await("paylasim "), "paylasim olusturuldu: share-2");
    } else {
      EXPECT_EQ(events_.await("paylasim "), "paylasim olusturulamadi: paylasim izni yok (forbidden)");
      EXPECT_EQ(events_.await("paylasim "), "paylasim olusturulamadi: paylasim izni yok (forbidden)");
    }
    EXPECT_EQ(events_.await("erisim"), "erisim hedefi cozulemedi (nope): erisilebilir paylasim bulunamadi: nope");
  }
}

TEST_F(AgentNet, WithoutTheNetworkNoNodeRegisters) {
  auto o = netOptions();
  o.NoNet = true;
  auto l = connectAgent(std::move(o), netService());
  ASSERT_TRUE(l.conn);
  EXPECT_FALSE(l.conn->nextRawOfType("net_register", 300ms));
  auto r = waitReady(l.agent->agent());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNetUnavailable));
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "quarno"));
}

// The blocking TUN switches wait for work of the agent's own loop thread: asked
// for there (here from its event callback), they refuse at once and change
// nothing, where waiting would hang the agent.
TEST_F(AgentNet, TunSwitchesAskedOnTheAgentsOwnThreadRefuseAtOnce) {
  auto srv = startServer(netService(service::NetScript{.tun = true}));
  ASSERT_TRUE(srv);
  std::atomic<Agent*> self{nullptr};
  std::promise<std::pair<std::string, std::string>> refused;
  std::once_flag once;
  auto o = netOptions();
  auto record = o.OnNetEvent;
  o.OnNetEvent = [&, record](const std::string& line) {
    record(line);
    if (!line.starts_with("quarno net hazir: ")) return;
    std::call_once(once, [&] {
      Agent* a = self.load();
      auto up = a->NetUp(base::Context::background());
      auto down = a->NetDown(base::Context::background());
      refused.set_value({up ? "accepted" : up.error().text(), down ? "accepted" : down.error().text()});
    });
  };
  o.ServerAddr = srv->hostPort();
  o.Insecure = !srv->tls();
  o.Token = "test-token";
  runningAgent ra(std::move(o), [&](Agent& a) { self = &a; });
  auto got = refused.get_future();
  ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
  const auto [up, down] = got.get();
  EXPECT_THAT(up, HasSubstr("G/C is parcacigindan cagrilamaz"));
  EXPECT_THAT(down, HasSubstr("G/C is parcacigindan cagrilamaz"));
  const auto status = ra.agent().NetTunStatus();
  EXPECT_FALSE(status.Active);
  EXPECT_FALSE(status.Wanted);
}

}  // namespace
}  // namespace agent::testing
