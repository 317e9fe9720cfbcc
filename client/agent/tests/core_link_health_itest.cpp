// Keeping the link honest: the keepalive that drops a link whose service no
// longer answers, and the network watch that renews the link when the
// computer's addresses change.
#include <gmock/gmock.h>

#include <atomic>

#include "core_itest_util.hpp"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service stops answering (a stopped process looks the same from here):
// the keepalive gives up after one ping's wait, says why, and the next status
// and the attempt's end carry that reason.
TEST(AgentLinkHealth, AnUnansweredKeepaliveEndsTheLinkWithItsReason) {
  auto o = pinnedOptions();
  o.timings.KeepaliveEvery = 100ms;
  o.timings.KeepaliveWait = 1s;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  // Answered pings keep the link up.
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 500ms));

  ASSERT_TRUE(l.conn->freeze());
  auto st = l.agent->awaitState(StateReconnecting, 5s);
  ASSERT_TRUE(st);
  EXPECT_THAT(st->Message, StartsWith("bağlantı koptu (sunucu keepalive'a yanıt vermedi), "));
  const auto warned = l.agent->logLinesWith("keepalive yanitsiz, baglanti kapatiliyor");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("ping: context deadline exceeded"));
  ASSERT_TRUE(l.agent->awaitLog("baglanti koptu, yeniden denenecek"));
  const auto ended = l.agent->logLinesWith("baglanti koptu, yeniden denenecek");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], HasSubstr("keepalive yanitsiz: ping: context deadline exceeded"));
  // The service's next link is a fresh one, and answered.
  EXPECT_TRUE(l.agent->awaitState(StateConnected, 5s));
}

// Between attempts there is no link to renew: the change wakes the loop,
// which says so and tries again at once, from the first back-off step.
TEST(AgentLinkHealth, AnAddressChangeBetweenAttemptsWakesTheLoopAndSaysSo) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  srv->forceStatus(503, 1000);
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto o = optionsFor(*srv);
  o.timings.BackoffStart = 5s;
  o.timings.BackoffMax = 60s;
  o.timings.NetWatchTick = 20ms;
  o.timings.Random = [](std::uint64_t) { return std::uint64_t{0}; };
  o.timings.LocalIPs = [moved] { return std::vector<std::string>{moved->load() ? "192.0.2.7" : "192.0.2.6"}; };
  runningAgent a(std::move(o));
  ASSERT_TRUE(a.awaitState(StateReconnecting));
  EXPECT_TRUE(a.logLinesWith("ag degisikligi").empty());

  const auto changed = std::chrono::steady_clock::now();
  moved->store(true);
  ASSERT_TRUE(a.awaitState(StateReconnecting, 3s)) << "the second attempt waited out its back-off";
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  EXPECT_EQ(a.logLinesWith("ag degisikligi, hemen yeniden baglaniliyor").size(), 1u);
  const auto waits = a.awaitWaits(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], 5s) << "the step starts again from the first";
}

// With a link, an address change is told to the service and the link must
// answer a ping within NetChangePing; one that no longer answers is renewed
// at once.
TEST(AgentLinkHealth, AnAddressChangeRenewsALinkThatNoLongerAnswers) {
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto o = pinnedOptions();
  o.timings.NetWatchTick = 20ms;
  o.timings.NetChangePing = 300ms;
  o.timings.LocalIPs = [moved] { return std::vector<std::string>{moved->load() ? "192.0.2.7" : "192.0.2.6"}; };
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);

  ASSERT_TRUE(l.conn->freeze());
  moved->store(true);
  auto update = awaitRecord<protocol::DeviceUpdate>(*l.conn, "device_update", 5000ms);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->IPs, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(l.agent->awaitLog("ag degisti ve baglanti yanit vermiyor, yenileniyor", 3s));
  EXPECT_TRUE(l.agent->awaitState(StateReconnecting, 3s));
  EXPECT_TRUE(l.agent->awaitState(StateConnected, 3s));
}

}  // namespace
}  // namespace agent::testing
